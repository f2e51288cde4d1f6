import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  DEFAULT_FORMATTING_PROMPT,
  FORMATTING_PROMPT_MARKER,
  LEGACY_FORMATTING_PROMPTS,
  normalizeModelId,
  persistHistory,
  readDictionary,
  readEndToEndEnabled,
  readFormattingEnabled,
  readFormattingPrompt,
  readPillVisibility,
  readSettings,
  readTranscripts,
  resolveSttModelId,
  storageGet,
  storageRemove,
  storageSet,
  storedWordTotal,
  takeReturningInstall,
  type TranscriptRecord,
} from "./storage";

// Node has no web storage: a small one in memory with the browser's contract, a size limit in
// characters, and a switch that makes every call throw as unavailable storage does.
class MemoryStorage {
  items = new Map<string, string>();
  broken = false;
  constructor(private quota = Infinity) {}
  private check() {
    if (this.broken) throw new DOMException("The operation is insecure.", "SecurityError");
  }
  private used() {
    let n = 0;
    for (const [k, v] of this.items) n += k.length + v.length;
    return n;
  }
  getItem(key: string) {
    this.check();
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.check();
    const old = this.items.get(key);
    const grow = key.length + value.length - (old === undefined ? 0 : key.length + old.length);
    if (this.used() + grow > this.quota) throw new DOMException("quota", "QuotaExceededError");
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.check();
    this.items.delete(key);
  }
}

let storage: MemoryStorage;
const install = (s: MemoryStorage) => {
  storage = s;
  (globalThis as { localStorage?: unknown }).localStorage = s;
};
const seed = (values: Record<string, string>) => Object.entries(values).forEach(([k, v]) => storage.items.set(k, v));

beforeEach(() => install(new MemoryStorage()));
afterEach(() => vi.restoreAllMocks());

describe("read rules", () => {
  it.each<[string, Record<string, string>, keyof ReturnType<typeof readSettings>, unknown]>([
    ["empty storage: hotkey", {}, "hotkey", "fn"],
    ["empty storage: language", {}, "language", "en"],
    ["empty storage: engine", {}, "engine", "apple"],
    ["empty storage: engine mode", {}, "engineMode", "apple"],
    ["empty storage: pill style", {}, "pillStyle", "classic"],
    ["empty storage: pill position", {}, "pillPosition", "cursor"],
    ["empty storage: visibility", {}, "pillVisibility", "auto"],
    ["empty storage: formatting", {}, "formattingEnabled", false],
    ["empty storage: end-to-end", {}, "endToEndEnabled", false],
    ["empty storage: prompt", {}, "formattingPrompt", DEFAULT_FORMATTING_PROMPT],
    ["empty storage: speech model", {}, "lastSelectedSTTModelId", "turbo-q5"],
    ["empty storage: end-to-end model", {}, "lastSelectedEndToEndModelId", "stt-gemma-4-e2b"],
    ["empty storage: vocabulary", {}, "dictionary", []],
    ["system recogniser is no local model", { lastSelectedSTTModelId: "stt-whisperkit-ctx" }, "lastSelectedSTTModelId", "turbo-q5"],
    ["legacy ctx id", { lastSelectedSTTModelId: "stt-canary-ctx" }, "lastSelectedSTTModelId", "stt-canary"],
    ["empty model id", { lastSelectedSTTModelId: "" }, "lastSelectedSTTModelId", "turbo-q5"],
    ["legacy end-to-end id", { lastSelectedEndToEndModelId: "stt-gemma-3n-ctx" }, "lastSelectedEndToEndModelId", "stt-gemma-3n"],
    ["engine mode from whisper engine", { engine: "whisper" }, "engineMode", "advanced"],
    ["engine mode kept", { engine: "whisper", engineMode: "apple" }, "engineMode", "apple"],
    ["engine outside the two", { engine: "sherpa" }, "engine", "apple"],
    ["language outside the ten", { language: "de" }, "language", "en"],
    ["language kept", { language: "ar" }, "language", "ar"],
    ["hotkey outside the choices is kept", { hotkey: "Alt+F4" }, "hotkey", "Alt+F4"],
    ["empty hotkey", { hotkey: "" }, "hotkey", "fn"],
    ["raw pill style kept", { pillStyle: "sparkle" }, "pillStyle", "sparkle"],
  ])("%s", (_, stored, field, expected) => {
    seed(stored);
    expect(readSettings()[field]).toEqual(expected);
  });

  it.each([
    ["stt-moonshine-ctx", "stt-moonshine-base"],
    ["stt-whisperkit-ctx", "stt-whisperkit"],
    ["stt-parakeet-ctx", "stt-parakeet"],
    ["stt-canary-ctx", "stt-canary"],
    ["stt-gemma-4-e2b-ctx", "stt-gemma-4-e2b"],
    ["stt-gemma-4-e4b-ctx", "stt-gemma-4-e4b"],
    ["stt-gemma-4-12b-ctx", "stt-gemma-4-12b"],
    ["stt-gemma-3n-ctx", "stt-gemma-3n"],
    ["base-ctx", "base-ctx"],
    ["turbo-q5", "turbo-q5"],
  ])("normalizes %s to %s", (id, expected) => {
    expect(normalizeModelId(id, "fallback")).toBe(expected);
    expect(resolveSttModelId(id, "fallback")).toBe(expected === "stt-whisperkit" ? "fallback" : expected);
  });
});

describe("migrations", () => {
  it("turn the visibility to auto and both features off once, then keep the user's choice", () => {
    seed({ formattingEnabled: "true", endToEndEnabled: "true", pillVisibility: "always" });
    expect([readPillVisibility(), readFormattingEnabled(), readEndToEndEnabled()]).toEqual(["auto", false, false]);
    expect(storage.items.get("formattingEnabled")).toBe("false");
    storageSet("formattingEnabled", "true");
    storageSet("endToEndEnabled", "true");
    storageSet("pillVisibility", "always");
    for (let start = 0; start < 2; start++) {
      expect([readPillVisibility(), readFormattingEnabled(), readEndToEndEnabled()]).toEqual(["always", true, true]);
    }
  });

  it("reads a switch as on only for the exact text true", () => {
    seed({ formattingOptInVersion: "formatting-opt-in-2026-06-05", formattingEnabled: "TRUE" });
    expect(readFormattingEnabled()).toBe(false);
  });

  // stored prompt, what the read gives, the stored prompt afterwards, whether the marker is written
  const legacy = LEGACY_FORMATTING_PROMPTS[1];
  it.each([
    ["missing", undefined, DEFAULT_FORMATTING_PROMPT, undefined, true],
    ["white space only, U+0085 included", " \n\u0085\t", DEFAULT_FORMATTING_PROMPT, " \n\u0085\t", true],
    ["second legacy prompt with a line feed", legacy + "\n", DEFAULT_FORMATTING_PROMPT, DEFAULT_FORMATTING_PROMPT, true],
    ["first legacy prompt", LEGACY_FORMATTING_PROMPTS[0], DEFAULT_FORMATTING_PROMPT, DEFAULT_FORMATTING_PROMPT, true],
    ["legacy prompt with one word changed", legacy.replace("email", "letter"), legacy.replace("email", "letter"), legacy.replace("email", "letter"), false],
    ["legacy prompt after a BOM (not white space)", "\uFEFF" + legacy, "\uFEFF" + legacy, "\uFEFF" + legacy, false],
    ["legacy text with a placeholder", legacy + " {vocabulary}", legacy + " {vocabulary}", legacy + " {vocabulary}", false],
  ])("prompt %s", (_, stored, read, after, marked) => {
    if (stored !== undefined) seed({ formattingPrompt: stored });
    expect(readFormattingPrompt()).toBe(read);
    expect(storage.items.get("formattingPrompt")).toBe(after);
    expect(storage.items.get("formattingPromptDefaultVersion")).toBe(marked ? FORMATTING_PROMPT_MARKER : undefined);
  });

  it("replaces a legacy prompt only while the marker is old", () => {
    seed({ formattingPrompt: LEGACY_FORMATTING_PROMPTS[0], formattingPromptDefaultVersion: FORMATTING_PROMPT_MARKER });
    expect(readFormattingPrompt()).toBe(LEGACY_FORMATTING_PROMPTS[0]);
  });

  it("counts an install as returning from its second start on", () => {
    expect(takeReturningInstall()).toBe(false);
    expect(takeReturningInstall()).toBe(true);
    seed({ hasLaunchedBefore: "true" });
    expect(takeReturningInstall()).toBe(false);
  });
});

describe("stored history and vocabulary", () => {
  const good = { id: "1700000000000", text: "hello  there", timestamp: "2026-01-01T10:00:00.000Z", durationMs: 1200 };

  it.each([
    ["missing", undefined, []],
    ["not JSON", "[{", []],
    ["an object", '{"a":1}', []],
    ["a number", "42", []],
  ])("reads %s transcripts as an empty history", (_, stored, expected) => {
    if (stored !== undefined) seed({ transcripts: stored });
    expect(readTranscripts()).toEqual(expected);
    expect(storedWordTotal()).toBe(0);
  });

  it("keeps the readable records, with every stored field, and drops the rest", () => {
    const records = [
      { ...good, model: "base" },
      { ...good, id: 7 },
      { ...good, text: "" },
      { id: "2", timestamp: good.timestamp },
      { ...good, timestamp: "yesterday" },
      null,
      [good],
      "text",
      { ...good, id: "3", durationMs: -5 },
      { ...good, id: "4", durationMs: "12" },
      { ...good, id: "5", durationMs: null },
    ];
    seed({ transcripts: JSON.stringify(records) });
    const read = readTranscripts();
    expect(read.map((r) => [r.id, r.durationMs])).toEqual([["1700000000000", 1200], ["3", 0], ["4", 0], ["5", 0]]);
    expect(read[0]).toEqual({ ...good, model: "base", timestamp: new Date(good.timestamp) });
    expect(Object.keys(read[0])).toEqual(["id", "text", "timestamp", "durationMs", "model"]);
    expect(storedWordTotal()).toBe(8);
  });

  it("keeps the first 2000 records but counts the words of all", () => {
    seed({ transcripts: JSON.stringify(Array.from({ length: 2003 }, (_, i) => ({ ...good, id: String(i), text: "one two" }))) });
    expect(readTranscripts()).toHaveLength(2000);
    expect(storedWordTotal()).toBe(4006);
  });

  it.each([
    ['{"a":1}', []],
    ["[1,null]", []],
    ['["API", "", " \\u0085", 3, "Voxtrel", null, "  spaced  "]', ["API", "Voxtrel", "  spaced  "]],
    ["nope", []],
  ])("reads the vocabulary %s", (stored, expected) => {
    seed({ dictionary: stored });
    expect(readDictionary()).toEqual(expected);
  });
});

describe("history persistence", () => {
  beforeEach(() => vi.spyOn(console, "warn").mockImplementation(() => {}));
  const records = (n: number): TranscriptRecord[] =>
    Array.from({ length: n }, (_, i) => ({ id: String(n - i), text: "word", timestamp: new Date(0), durationMs: 0 }));
  const size = (n: number) => "transcripts".length + JSON.stringify(records(n)).length;

  it("stores the records as ISO text in field order", () => {
    persistHistory(records(1));
    expect(storage.items.get("transcripts")).toBe('[{"id":"1","text":"word","timestamp":"1970-01-01T00:00:00.000Z","durationMs":0}]');
  });

  it("writes back every stored record as it was, unreadable ones where they stood, new ones on top", () => {
    const stored = [
      { id: 9, text: "numeric id", timestamp: "2026-01-01T10:00:00.000Z", durationMs: 1 },
      { id: "3", text: "older format", timestamp: "2026-01-01T10:00:00Z", durationMs: "12", model: "base" },
      { id: "2b", text: "no timestamp" },
      null,
      { id: "1", text: "oldest", timestamp: 1767261600000, durationMs: 5 },
      { id: "0", text: "" },
    ];
    storage.items.set("transcripts", JSON.stringify(stored));
    const shown = readTranscripts();
    expect(shown.map((r) => r.id)).toEqual(["3", "1"]);
    persistHistory(shown); // the first render's write changes nothing
    expect(JSON.parse(storage.items.get("transcripts")!)).toEqual(stored);
    const fresh: TranscriptRecord = { id: "4", text: "new", timestamp: new Date(0), durationMs: 7 };
    persistHistory([fresh, ...shown]);
    expect(JSON.parse(storage.items.get("transcripts")!)).toEqual([
      { id: "4", text: "new", timestamp: "1970-01-01T00:00:00.000Z", durationMs: 7 },
      ...stored,
    ]);
    // Dropping the oldest shown record drops what stood after it, and nothing else.
    persistHistory([fresh, shown[0]]);
    expect(JSON.parse(storage.items.get("transcripts")!)).toEqual([
      { id: "4", text: "new", timestamp: "1970-01-01T00:00:00.000Z", durationMs: 7 },
      ...stored.slice(0, 4),
    ]);
  });

  it("keeps records that no reading can show when none can be shown", () => {
    const stored = [{ id: 1, text: "a" }, "text"];
    storage.items.set("transcripts", JSON.stringify(stored));
    const fresh: TranscriptRecord = { id: "4", text: "new", timestamp: new Date(0), durationMs: 0 };
    persistHistory([fresh]);
    expect(JSON.parse(storage.items.get("transcripts")!)).toEqual([{ ...fresh, timestamp: "1970-01-01T00:00:00.000Z" }, ...stored]);
  });

  it("falls back to the newest 100 in storage and memory when the history does not fit", () => {
    install(new MemoryStorage(size(150)));
    const history = records(2000);
    const kept = persistHistory(history);
    expect(kept).toEqual(history.slice(0, 100));
    expect(JSON.parse(storage.items.get("transcripts")!)).toHaveLength(100);
    expect(persistHistory(kept)).toBe(kept); // stored again by the same rule: it fits
  });

  it("keeps memory and storage as they were when not even 100 fit", () => {
    install(new MemoryStorage(size(50)));
    storage.items.set("transcripts", "[]");
    const history = records(300);
    expect(persistHistory(history)).toBe(history);
    expect(storage.items.get("transcripts")).toBe("[]");
  });

  it("keeps a short history that does not fit whole", () => {
    install(new MemoryStorage(size(40)));
    const history = records(80);
    expect(persistHistory(history)).toBe(history);
  });
});

describe("storage that throws", () => {
  it("logs each failure with its key and answers the defaults", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    storage.broken = true;
    expect(storageGet("language")).toBeNull();
    expect(storageSet("language", "fr")).toBe(false);
    storageRemove("transcripts");
    expect(warn.mock.calls.map((c) => [c[0], (c[1] as DOMException).name])).toEqual([
      ['localStorage read failed for "language":', "SecurityError"],
      ['localStorage write failed for "language":', "SecurityError"],
      ['localStorage remove failed for "transcripts":', "SecurityError"],
    ]);
    expect(readSettings()).toMatchObject({ language: "en", pillVisibility: "auto", formattingEnabled: false });
    expect(takeReturningInstall()).toBe(false);
  });
});
