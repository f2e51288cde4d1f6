// Settings of this build that the page shows.

/** The product's website, opened from the about tab. */
export const WEBSITE_URL = "https://voxtrel.app";
