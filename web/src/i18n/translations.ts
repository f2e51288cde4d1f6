// The nine translations of the English table. Each holds the same sections and keys once it is
// complete; a key left out shows in English.
import { AR } from "./ar";
import { BN } from "./bn";
import { ES } from "./es";
import { FR } from "./fr";
import { HI } from "./hi";
import { PA } from "./pa";
import { PT } from "./pt";
import { RU } from "./ru";
import type { Translation } from "./types";
import { ZH } from "./zh";

export const TRANSLATIONS: Record<"zh" | "hi" | "es" | "fr" | "ar" | "bn" | "pt" | "ru" | "pa", Translation> = {
  zh: ZH,
  hi: HI,
  es: ES,
  fr: FR,
  ar: AR,
  bn: BN,
  pt: PT,
  ru: RU,
  pa: PA,
};

/** Languages whose table is complete: the completeness test holds each of them to English. */
export const COMPLETE_LANGUAGES: readonly string[] = ["en", "zh", "hi", "es", "fr", "ar", "bn", "pt", "ru", "pa"];
