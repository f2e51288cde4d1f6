// The nine translations of the English table. Each holds the same sections and keys once it is
// complete; a key left out shows in English.
import type { Translation } from "./languages";

export const TRANSLATIONS: Record<"zh" | "hi" | "es" | "fr" | "ar" | "bn" | "pt" | "ru" | "pa", Translation> = {
  zh: {},
  hi: {},
  es: {},
  fr: {},
  ar: {},
  bn: {},
  pt: {},
  ru: {},
  pa: {},
};

/** Languages whose table is complete: the completeness test holds each of them to English. */
export const COMPLETE_LANGUAGES: readonly string[] = ["en"];
