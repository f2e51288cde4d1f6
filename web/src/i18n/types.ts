// The shapes of the text tables, taken from the English ones; the tables and the code that
// assembles them both import these, so neither imports the other for a type.
import type { EN } from "./en";
import type { UPDATE_EN } from "./update_en";

export type Strings = { [S in keyof typeof EN]: { [K in keyof (typeof EN)[S]]: string } };
export type SectionName = keyof Strings;
/** A translation may leave keys out: they show in English. */
export type Translation = { [S in SectionName]?: { [K in keyof Strings[S]]?: string } };
export type UpdateTexts = { [K in keyof typeof UPDATE_EN]: string };
