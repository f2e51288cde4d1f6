// The interface languages, and how a table is assembled for one of them.
import { EN } from "./en";
import { TRANSLATIONS } from "./translations";
import type { SectionName, Strings, Translation } from "./types";

export const LANGUAGES = [
  { code: "en", name: "English", nativeName: "English" },
  { code: "zh", name: "Chinese (Mandarin)", nativeName: "中文" },
  { code: "hi", name: "Hindi", nativeName: "हिन्दी" },
  { code: "es", name: "Spanish", nativeName: "Español" },
  { code: "fr", name: "French", nativeName: "Français" },
  { code: "ar", name: "Arabic", nativeName: "العربية" },
  { code: "bn", name: "Bengali", nativeName: "বাংলা" },
  { code: "pt", name: "Portuguese", nativeName: "Português" },
  { code: "ru", name: "Russian", nativeName: "Русский" },
  { code: "pa", name: "Punjabi", nativeName: "ਪੰਜਾਬੀ" },
] as const;

export type LanguageCode = (typeof LANGUAGES)[number]["code"];

const CODES: readonly string[] = LANGUAGES.map((l) => l.code);

export function isLanguageCode(code: unknown): code is LanguageCode {
  return typeof code === "string" && CODES.includes(code);
}

/** The table for a language: each section is English overlaid by the translation's keys. */
export function getStrings(code: string): Strings {
  return assembleStrings(code, TRANSLATIONS);
}

export function assembleStrings(code: string, translations: Record<string, Translation>): Strings {
  if (!isLanguageCode(code) || code === "en") return EN;
  const translation = translations[code] ?? {};
  const table = {} as Record<string, Record<string, string>>;
  for (const section of Object.keys(EN) as SectionName[]) {
    table[section] = { ...EN[section], ...(translation[section] as Record<string, string> | undefined) };
  }
  return table as Strings;
}

/** Replaces every "{name}" of each given name; placeholders without a value stay. */
export function interpolate(text: string, values: Record<string, string | number>): string {
  let out = text;
  for (const [name, value] of Object.entries(values)) out = out.split(`{${name}}`).join(String(value));
  return out;
}

export function textDirection(code: string): "rtl" | "ltr" {
  return code === "ar" ? "rtl" : "ltr";
}

/** The document follows the language: its lang attribute and its writing direction. */
export function applyDocumentLanguage(code: string): void {
  document.documentElement.lang = code;
  document.documentElement.dir = textDirection(code);
}
