// The update dialog's own small table, in the same ten languages (English for any other code).
import { isLanguageCode } from "./languages";
import { UPDATE_EN } from "./update_en";

export type UpdateTexts = { [K in keyof typeof UPDATE_EN]: string };

const UPDATE_TRANSLATIONS: Record<string, Partial<UpdateTexts>> = {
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

export const UPDATE_TEXTS: Record<string, UpdateTexts> = Object.fromEntries([
  ["en", UPDATE_EN],
  ...Object.entries(UPDATE_TRANSLATIONS).map(([code, texts]) => [code, { ...UPDATE_EN, ...texts }]),
]);

export function getUpdateTexts(code: string): UpdateTexts {
  return isLanguageCode(code) ? UPDATE_TEXTS[code] : UPDATE_EN;
}
