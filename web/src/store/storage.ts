// The page's settings store: every key of local storage, its format, default and read rule, the
// dated one-time migrations and the transcript history. Both windows share this storage; only
// these functions touch it, and a failing storage never reaches the user.
import { isLanguageCode, type LanguageCode } from "../i18n/languages";
import { countWords, isBlank, trimWhiteSpace } from "./text";

// ---- Guarded access ---------------------------------------------------------------------------
// `localStorage` itself is read inside the guard: where storage is unavailable (an opaque
// origin, storage disabled) merely naming it throws.

export function storageGet(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch (error) {
    console.warn(`localStorage read failed for "${key}":`, error);
    return null;
  }
}

export function storageSet(key: string, value: string): boolean {
  try {
    localStorage.setItem(key, value);
    return true;
  } catch (error) {
    console.warn(`localStorage write failed for "${key}":`, error);
    return false;
  }
}

export function storageRemove(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch (error) {
    console.warn(`localStorage remove failed for "${key}":`, error);
  }
}

// ---- Keys and values --------------------------------------------------------------------------

export const KEYS = {
  transcripts: "transcripts",
  dictionary: "dictionary",
  hotkey: "hotkey",
  language: "language",
  engine: "engine",
  engineMode: "engineMode",
  pillStyle: "pillStyle",
  pillPosition: "pillPosition",
  pillVisibility: "pillVisibility",
  pillVisibilityDefaultVersion: "pillVisibilityDefaultVersion",
  formattingEnabled: "formattingEnabled",
  formattingOptInVersion: "formattingOptInVersion",
  endToEndEnabled: "endToEndEnabled",
  endToEndOptInVersion: "endToEndOptInVersion",
  formattingPrompt: "formattingPrompt",
  formattingPromptDefaultVersion: "formattingPromptDefaultVersion",
  lastSelectedSTTModelId: "lastSelectedSTTModelId",
  lastSelectedEndToEndModelId: "lastSelectedEndToEndModelId",
  themeMode: "themeMode",
  hasLaunchedBefore: "hasLaunchedBefore",
} as const;

export const dismissedUpdateKey = (version: string) => `dismissedUpdateVersion:${version}`;

export const PILL_VISIBILITY_MARKER = "auto-hide-2026-05-20";
export const FORMATTING_OPT_IN_MARKER = "formatting-opt-in-2026-06-05";
export const END_TO_END_OPT_IN_MARKER = "end-to-end-opt-in-2026-06-05";
export const FORMATTING_PROMPT_MARKER = "custom-vocab-instructions-2026-05-21-v2";

export const MAX_TRANSCRIPTS = 2000;
export const FALLBACK_TRANSCRIPTS = 100;
export const MAX_DICTIONARY_WORDS = 100;

export const DEFAULT_STT_MODEL_ID = "turbo-q5";
export const DEFAULT_END_TO_END_MODEL_ID = "stt-gemma-4-e2b";

export const DEFAULT_FORMATTING_PROMPT = [
  "Custom vocabulary: {{customVocabulary}}",
  "",
  "Clean up dictated text without changing the meaning. Add punctuation and paragraph breaks where helpful. If the text sounds like an email, format it like a clear email. If I list items, use bullet points or a numbered list when appropriate. Remove filler words only when clearly accidental. Correct and format technical terms, names, and jargon to match the exact spelling and casing provided in the Custom Vocabulary list. Preserve names, technical terms, numbers, and my voice.",
].join("\n");

export const LEGACY_FORMATTING_PROMPTS = [
  "Clean up this dictated text without changing the meaning. Add punctuation and paragraph breaks where helpful. Remove filler words only when they are clearly accidental. Preserve names, technical terms, numbers, and the speaker voice.",
  "Clean up dictated text without changing the meaning. Add punctuation and paragraph breaks where helpful. If the text sounds like an email, format it like a clear email. If I list items, use bullet points or a numbered list when appropriate. Remove filler words only when clearly accidental. Preserve names, technical terms, numbers, and my voice.",
] as const;

/** {{customVocabulary}}, {vocabulary}, { Dictionary }: either brace form, any letter case. */
export const VOCABULARY_PLACEHOLDER = /\{\{\p{White_Space}*(?:customVocabulary|vocabulary|dictionary)\p{White_Space}*\}\}|\{\p{White_Space}*(?:customVocabulary|vocabulary|dictionary)\p{White_Space}*\}/giu;

export function hasVocabularyPlaceholder(text: string): boolean {
  return new RegExp(VOCABULARY_PLACEHOLDER.source, "iu").test(text);
}

export type Engine = "apple" | "whisper";
export type EngineMode = "apple" | "advanced";
export type PillVisibility = "auto" | "always";
export const THEME_MODES = ["system", "light", "dark", "midnight", "neon", "forest"] as const;
export type ThemeMode = (typeof THEME_MODES)[number];

export interface TranscriptRecord {
  id: string;
  text: string;
  timestamp: Date;
  durationMs: number;
  [field: string]: unknown;
}

// ---- Model ids --------------------------------------------------------------------------------

const LEGACY_MODEL_IDS: Record<string, string> = {
  "stt-moonshine-ctx": "stt-moonshine-base",
  "stt-whisperkit-ctx": "stt-whisperkit",
  "stt-parakeet-ctx": "stt-parakeet",
  "stt-canary-ctx": "stt-canary",
  "stt-gemma-4-e2b-ctx": "stt-gemma-4-e2b",
  "stt-gemma-4-e4b-ctx": "stt-gemma-4-e4b",
  "stt-gemma-4-12b-ctx": "stt-gemma-4-12b",
  "stt-gemma-3n-ctx": "stt-gemma-3n",
};

export function normalizeModelId(id: string | null | undefined, fallback: string): string {
  if (!id) return fallback;
  return LEGACY_MODEL_IDS[id] ?? id;
}

/** The system recogniser is no choice of the local-model list: it reads as the fallback. */
export function resolveSttModelId(id: string | null | undefined, fallback: string): string {
  const normalized = normalizeModelId(id, fallback);
  return normalized === "stt-whisperkit" ? fallback : normalized;
}

// ---- Read rules -------------------------------------------------------------------------------

function raw(key: string, fallback: string): string {
  const value = storageGet(key);
  return value ? value : fallback;
}

function oneOf<T extends string>(key: string, choices: readonly T[], fallback: T): T {
  const value = storageGet(key);
  return choices.includes(value as T) ? (value as T) : fallback;
}

function parseJson(text: string | null): unknown {
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function validDate(value: unknown): Date | null {
  if (typeof value !== "string" && typeof value !== "number") return null;
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** The page's reading of one stored record, or null when it cannot be shown. */
function showable(item: unknown): TranscriptRecord | null {
  if (!item || typeof item !== "object" || Array.isArray(item)) return null;
  const { id, text, timestamp, durationMs } = item as Record<string, unknown>;
  const date = validDate(timestamp);
  if (typeof id !== "string" || typeof text !== "string" || text === "" || !date) return null;
  const duration = typeof durationMs === "number" && Number.isFinite(durationMs) && durationMs >= 0 ? durationMs : 0;
  return { ...(item as object), id, text, timestamp: date, durationMs: duration };
}

/**
 * The records the page can show, newest first. A record that cannot be shown is left out of the
 * page rather than left to break rendering; storage keeps it (see persistHistory).
 */
export function readTranscripts(limit = MAX_TRANSCRIPTS): TranscriptRecord[] {
  const parsed = parseJson(storageGet(KEYS.transcripts));
  if (!Array.isArray(parsed)) return [];
  const records: TranscriptRecord[] = [];
  for (const item of parsed) {
    if (records.length === limit) break;
    const record = showable(item);
    if (record) records.push(record);
  }
  return records;
}

export function readDictionary(): string[] {
  const parsed = parseJson(storageGet(KEYS.dictionary));
  if (!Array.isArray(parsed)) return [];
  return parsed.filter((term): term is string => typeof term === "string" && !isBlank(term));
}

/** Total words of the stored history, counted once when the main window starts. */
export function storedWordTotal(): number {
  return readTranscripts(Infinity).reduce((sum, record) => sum + countWords(record.text), 0);
}

export const readHotkey = () => raw(KEYS.hotkey, "fn");
export const readLanguage = (): LanguageCode => {
  const value = storageGet(KEYS.language);
  return isLanguageCode(value) ? value : "en";
};
export const readEngine = (): Engine => oneOf<Engine>(KEYS.engine, ["apple", "whisper"], "apple");
export function readEngineMode(): EngineMode {
  const value = storageGet(KEYS.engineMode);
  if (value === "apple" || value === "advanced") return value;
  return storageGet(KEYS.engine) === "whisper" ? "advanced" : "apple";
}
export const readPillStyle = () => raw(KEYS.pillStyle, "classic");
export const readPillPosition = () => raw(KEYS.pillPosition, "cursor");
export const readThemeMode = (): ThemeMode => oneOf<ThemeMode>(KEYS.themeMode, THEME_MODES, "system");
export const readSttModelId = () => resolveSttModelId(storageGet(KEYS.lastSelectedSTTModelId), DEFAULT_STT_MODEL_ID);
export const readEndToEndModelId = () =>
  normalizeModelId(storageGet(KEYS.lastSelectedEndToEndModelId), DEFAULT_END_TO_END_MODEL_ID);

// ---- Migrations -------------------------------------------------------------------------------

export function readPillVisibility(): PillVisibility {
  if (storageGet(KEYS.pillVisibilityDefaultVersion) !== PILL_VISIBILITY_MARKER) {
    storageSet(KEYS.pillVisibilityDefaultVersion, PILL_VISIBILITY_MARKER);
    storageSet(KEYS.pillVisibility, "auto");
    return "auto";
  }
  return oneOf<PillVisibility>(KEYS.pillVisibility, ["auto", "always"], "auto");
}

/** Turns the feature off once when its marker is new; the user's later choice is kept. */
function readOptIn(switchKey: string, markerKey: string, marker: string): boolean {
  if (storageGet(markerKey) !== marker) {
    storageSet(markerKey, marker);
    storageSet(switchKey, "false");
    return false;
  }
  return storageGet(switchKey) === "true";
}

export const readFormattingEnabled = () =>
  readOptIn(KEYS.formattingEnabled, KEYS.formattingOptInVersion, FORMATTING_OPT_IN_MARKER);
export const readEndToEndEnabled = () =>
  readOptIn(KEYS.endToEndEnabled, KEYS.endToEndOptInVersion, END_TO_END_OPT_IN_MARKER);

/** A prompt the user edited is never replaced; an unchanged earlier built-in one is, once. */
export function readFormattingPrompt(): string {
  const prompt = storageGet(KEYS.formattingPrompt);
  const marker = storageGet(KEYS.formattingPromptDefaultVersion);
  if (prompt === null || isBlank(prompt)) {
    storageSet(KEYS.formattingPromptDefaultVersion, FORMATTING_PROMPT_MARKER);
    return DEFAULT_FORMATTING_PROMPT;
  }
  if (
    marker !== FORMATTING_PROMPT_MARKER &&
    !hasVocabularyPlaceholder(prompt) &&
    (LEGACY_FORMATTING_PROMPTS as readonly string[]).includes(trimWhiteSpace(prompt))
  ) {
    storageSet(KEYS.formattingPromptDefaultVersion, FORMATTING_PROMPT_MARKER);
    storageSet(KEYS.formattingPrompt, DEFAULT_FORMATTING_PROMPT);
    return DEFAULT_FORMATTING_PROMPT;
  }
  return prompt;
}

// ---- First launch -----------------------------------------------------------------------------

/** Whether an earlier start marked the install; marks it for the next start. */
export function takeReturningInstall(): boolean {
  const returning = storageGet(KEYS.hasLaunchedBefore) === "1";
  storageSet(KEYS.hasLaunchedBefore, "1");
  return returning;
}

// ---- Settings as a whole ----------------------------------------------------------------------

export interface StoredSettings {
  hotkey: string;
  language: LanguageCode;
  engine: Engine;
  engineMode: EngineMode;
  pillStyle: string;
  pillPosition: string;
  pillVisibility: PillVisibility;
  formattingEnabled: boolean;
  endToEndEnabled: boolean;
  formattingPrompt: string;
  lastSelectedSTTModelId: string;
  lastSelectedEndToEndModelId: string;
  dictionary: string[];
}

/** Every setting the main window starts with, migrations applied. */
export function readSettings(): StoredSettings {
  return {
    hotkey: readHotkey(),
    language: readLanguage(),
    engine: readEngine(),
    engineMode: readEngineMode(),
    pillStyle: readPillStyle(),
    pillPosition: readPillPosition(),
    pillVisibility: readPillVisibility(),
    formattingEnabled: readFormattingEnabled(),
    endToEndEnabled: readEndToEndEnabled(),
    formattingPrompt: readFormattingPrompt(),
    lastSelectedSTTModelId: readSttModelId(),
    lastSelectedEndToEndModelId: readEndToEndModelId(),
    dictionary: readDictionary(),
  };
}

/** Writes each setting as text (booleans "true"/"false", lists as JSON). */
export function writeSettings(settings: StoredSettings): void {
  storageSet(KEYS.hotkey, settings.hotkey);
  storageSet(KEYS.language, settings.language);
  storageSet(KEYS.engine, settings.engine);
  storageSet(KEYS.engineMode, settings.engineMode);
  storageSet(KEYS.pillStyle, settings.pillStyle);
  storageSet(KEYS.pillPosition, settings.pillPosition);
  storageSet(KEYS.pillVisibility, settings.pillVisibility);
  storageSet(KEYS.formattingEnabled, String(settings.formattingEnabled));
  storageSet(KEYS.endToEndEnabled, String(settings.endToEndEnabled));
  storageSet(KEYS.formattingPrompt, settings.formattingPrompt);
  storageSet(KEYS.lastSelectedSTTModelId, settings.lastSelectedSTTModelId);
  storageSet(KEYS.lastSelectedEndToEndModelId, settings.lastSelectedEndToEndModelId);
  storageSet(KEYS.dictionary, JSON.stringify(settings.dictionary));
}

// ---- History ----------------------------------------------------------------------------------

const recordKey = (id: string, text: string) => `${id}\n${text}`;

/**
 * What the page shows is only its reading of storage: a record read from storage is written back
 * exactly as it was stored (a format of another version, fields the page does not know), and a
 * record the page could not show stays in storage where it stood, after the stored record it
 * followed (those before every readable record stay first). Only new records are written in the
 * page's own form. `shown` is the history to store, newest first.
 */
function storedForm(shown: TranscriptRecord[]): unknown[] {
  const parsed = parseJson(storageGet(KEYS.transcripts));
  const stored = Array.isArray(parsed) ? parsed : [];
  const asStored = new Map<string, unknown[]>();
  const following = new Map<string, unknown[][]>();
  const leading: unknown[] = [];
  let anchor: unknown[] = leading;
  for (const item of stored) {
    const record = showable(item);
    if (!record) {
      anchor.push(item);
      continue;
    }
    const key = recordKey(record.id, record.text);
    (asStored.get(key) ?? asStored.set(key, []).get(key)!).push(item);
    anchor = [];
    (following.get(key) ?? following.set(key, []).get(key)!).push(anchor);
  }
  const out: unknown[] = [];
  let leadingPlaced = false;
  for (const record of shown) {
    const key = recordKey(record.id, record.text);
    const original = asStored.get(key)?.shift();
    if (original === undefined) {
      out.push(record);
      continue;
    }
    if (!leadingPlaced) {
      out.push(...leading);
      leadingPlaced = true;
    }
    out.push(original, ...(following.get(key)?.shift() ?? []));
  }
  if (!leadingPlaced) out.push(...leading);
  return out;
}

/**
 * Stores the history (newest first). When the full history does not fit, the newest
 * FALLBACK_TRANSCRIPTS are stored instead and returned, so memory follows storage; when even
 * those do not fit, storage keeps what it had and the history stays as it is.
 */
export function persistHistory(history: TranscriptRecord[]): TranscriptRecord[] {
  if (storageSet(KEYS.transcripts, JSON.stringify(storedForm(history.slice(0, MAX_TRANSCRIPTS))))) return history;
  const newest = history.slice(0, FALLBACK_TRANSCRIPTS);
  if (storageSet(KEYS.transcripts, JSON.stringify(storedForm(newest))) && history.length > FALLBACK_TRANSCRIPTS) return newest;
  return history;
}
