// Text rules of the main window: what a transcript looks like once stored, the prompt the
// formatter reads, the user's text for a backend error, and the figures drawn from the history.
import type { Strings } from "../i18n/types";
import { DEFAULT_FORMATTING_PROMPT, MAX_DICTIONARY_WORDS, VOCABULARY_PLACEHOLDER, type TranscriptRecord } from "../store/storage";
import { countWords, trimWhiteSpace } from "../store/text";

// A note the formatter may append, "(Formatted by …)" or "(Processed by …)", up to its ")".
const FORMATTER_NOTE = /\p{White_Space}*\((?:formatted|processed) by[^)]*\)/giu;
const RUN_OF_BLANKS = /[ \t]{2,}/g;

export function cleanTranscript(text: string): string {
  return trimWhiteSpace(text.replace(FORMATTER_NOTE, "").replace(RUN_OF_BLANKS, " "));
}

export const VOCABULARY_LINE =
  "Custom vocabulary terms must be used as canonical spelling and casing whenever the transcript refers to them: ";
export const NO_VOCABULARY = "No custom vocabulary has been added.";

export function buildFormattingPrompt(prompt: string, vocabulary: readonly string[]): string {
  const list = vocabulary.length ? vocabulary.join(", ") : NO_VOCABULARY;
  const trimmed = trimWhiteSpace(prompt);
  const instructions = trimmed === "" ? DEFAULT_FORMATTING_PROMPT : trimmed;
  // A function replacer: a term such as "$&" must land as written.
  const body = instructions.replace(new RegExp(VOCABULARY_PLACEHOLDER.source, "giu"), () => list);
  return `${VOCABULARY_LINE}${list}\n\n${body}`;
}

const ERROR_CODE = /^[a-z][a-z0-9_]*$/;

/** "code|message": a known code reads in the user's language, an unknown one shows its message. */
export function parseBackendError(error: unknown, table: Strings["backendErrors"]): string {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  const bar = text.indexOf("|");
  if (bar <= 0) return text;
  const code = text.slice(0, bar);
  if (!ERROR_CODE.test(code)) return text;
  return Object.hasOwn(table, code) ? (table as Record<string, string>)[code] : text.slice(bar + 1);
}

// ---- Vocabulary -------------------------------------------------------------------------------

// A letter takes its marks with it: "हिन्दी" is one word although its virama is a mark.
const LETTER_OR_DIGIT = "[\\p{Alphabetic}\\p{M}\\p{Nd}]";

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** How often each term occurs as a whole token in the history, ignoring letter case. Terms that
 * never occur have no entry. */
export function countTermUsage(vocabulary: readonly string[], history: readonly TranscriptRecord[]): Map<string, number> {
  const counts = new Map<string, number>();
  if (vocabulary.length === 0 || history.length === 0) return counts;
  // One text for the whole history; the separator is no letter, so no token spans two records.
  const all = history.map((r) => r.text.toLowerCase()).join("\u0000");
  for (const term of vocabulary) {
    const pattern = new RegExp(`(?<!${LETTER_OR_DIGIT})${escapeRegExp(term.toLowerCase())}(?!${LETTER_OR_DIGIT})`, "gu");
    let n = 0;
    for (const _ of all.matchAll(pattern)) n += 1;
    if (n > 0) counts.set(term, (counts.get(term) ?? 0) + n);
  }
  return counts;
}

export type AddTermOutcome =
  | { kind: "added"; vocabulary: string[] }
  | { kind: "duplicate"; existing: string }
  | { kind: "limit" };

export function decideAddTerm(vocabulary: readonly string[], text: string): AddTermOutcome {
  const lower = text.toLowerCase();
  const existing = vocabulary.find((term) => term.toLowerCase() === lower);
  if (existing !== undefined) return { kind: "duplicate", existing };
  if (vocabulary.length >= MAX_DICTIONARY_WORDS) return { kind: "limit" };
  return { kind: "added", vocabulary: [...vocabulary, text] };
}

// ---- The menu-bar item's figures ----------------------------------------------------------------

/** Words per minute over the 10 newest records that carry a duration; a fraction, 0 without any. */
export function trayWordsPerMinute(history: readonly TranscriptRecord[]): number {
  let words = 0;
  let ms = 0;
  for (const record of history.slice(0, 10)) {
    if (!(record.durationMs > 0)) continue;
    words += countWords(record.text);
    ms += record.durationMs;
  }
  return ms > 0 ? words / (ms / 60000) : 0;
}

export function trayModelLabel(engine: string, formattingEnabled: boolean, endToEndEnabled: boolean): string {
  if (endToEndEnabled) return "Gemma Audio";
  const base = engine === "apple" ? "System speech (PocketSphinx)" : "Whisper";
  return formattingEnabled ? `${base} + Formatting` : base;
}
