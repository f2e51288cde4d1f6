// The update dialog's own small table, in the same ten languages (English for any other code).
import { UPDATE_AR } from "./ar";
import { UPDATE_BN } from "./bn";
import { UPDATE_ES } from "./es";
import { UPDATE_FR } from "./fr";
import { UPDATE_HI } from "./hi";
import { isLanguageCode } from "./languages";
import { UPDATE_PA } from "./pa";
import { UPDATE_PT } from "./pt";
import { UPDATE_RU } from "./ru";
import { UPDATE_EN } from "./update_en";
import type { UpdateTexts } from "./types";
import { UPDATE_ZH } from "./zh";

const UPDATE_TRANSLATIONS: Record<string, UpdateTexts> = {
  zh: UPDATE_ZH,
  hi: UPDATE_HI,
  es: UPDATE_ES,
  fr: UPDATE_FR,
  ar: UPDATE_AR,
  bn: UPDATE_BN,
  pt: UPDATE_PT,
  ru: UPDATE_RU,
  pa: UPDATE_PA,
};

export const UPDATE_TEXTS: Record<string, UpdateTexts> = Object.fromEntries([
  ["en", UPDATE_EN],
  ...Object.entries(UPDATE_TRANSLATIONS).map(([code, texts]) => [code, { ...UPDATE_EN, ...texts }]),
]);

export function getUpdateTexts(code: string): UpdateTexts {
  return isLanguageCode(code) ? UPDATE_TEXTS[code] : UPDATE_EN;
}
