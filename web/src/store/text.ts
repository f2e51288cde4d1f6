// Text rules shared by the page: white space is the Unicode White_Space property, which neither
// `\s` nor String.prototype.trim match exactly (they differ on U+0085 and U+FEFF).

const EDGE_WHITE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;
const WORD = /[^\p{White_Space}]+/gu;

export function trimWhiteSpace(text: string): string {
  return text.replace(EDGE_WHITE_SPACE, "");
}

export function isBlank(text: string): boolean {
  return trimWhiteSpace(text) === "";
}

/** Words are maximal runs of non-white-space characters. */
export function countWords(text: string): number {
  return text.match(WORD)?.length ?? 0;
}

// Letters of the scripts written right to left (Hebrew, Arabic, Syriac, Thaana, NKo and the
// Arabic presentation forms); any other letter sets left to right.
const RTL_LETTER = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc]/u;
const LETTER = /\p{L}/u;

/** The direction a text's first letter sets, as dir="auto" finds it; "ltr" for a text without letters. */
export function textDirectionOf(text: string): "rtl" | "ltr" {
  const first = text.match(LETTER)?.[0];
  return first !== undefined && RTL_LETTER.test(first) ? "rtl" : "ltr";
}

