import { describe, expect, it } from "vitest";
import {
  buildFormattingPrompt,
  cleanTranscript,
  countTermUsage,
  decideAddTerm,
  parseBackendError,
  trayModelLabel,
  trayWordsPerMinute,
} from "./dictation_text";
import { EN } from "../i18n/en";
import { DEFAULT_FORMATTING_PROMPT, type TranscriptRecord } from "../store/storage";

const record = (text: string, durationMs = 0): TranscriptRecord => ({ id: text, text, timestamp: new Date(0), durationMs });

describe("cleanTranscript", () => {
  it.each([
    ["", ""],
    ["(Formatted by the local model)", ""],
    ["  (formatted BY x)  ", ""],
    ["two   words (Processed by rules)", "two words"],
    ["a\t\t b (Formatted by x) c (PROCESSED by y)", "a b c"],
    ["keeps (formatted text) and line\n\nbreaks", "keeps (formatted text) and line\n\nbreaks"],
    ["an open note (Formatted by nobody", "an open note (Formatted by nobody"],
  ])("%j → %j", (text, expected) => expect(cleanTranscript(text)).toBe(expected));
});

describe("buildFormattingPrompt", () => {
  const LINE = "Custom vocabulary terms must be used as canonical spelling and casing whenever the transcript refers to them: ";
  it("default prompt with two terms: three paragraphs", () => {
    const prompt = buildFormattingPrompt(DEFAULT_FORMATTING_PROMPT, ["Voxtrel", "API"]);
    const paragraphs = prompt.split("\n\n");
    expect(paragraphs).toEqual([`${LINE}Voxtrel, API`, "Custom vocabulary: Voxtrel, API", DEFAULT_FORMATTING_PROMPT.split("\n\n")[1]]);
  });
  it.each([
    ["no terms", "Fix it.", [], `${LINE}No custom vocabulary has been added.\n\nFix it.`],
    ["blank prompt gives the default", " \n ", ["X"], `${LINE}X\n\n${DEFAULT_FORMATTING_PROMPT.replace("{{customVocabulary}}", "X")}`],
    ["trimmed, no placeholder", "  Fix it.\n", ["X"], `${LINE}X\n\nFix it.`],
    ["single braces, any case, inner blanks", "Use { Dictionary } and {{VOCABULARY}}.", ["a", "b"], `${LINE}a, b\n\nUse a, b and a, b.`],
    ["terms that look like replacement patterns", "Terms: {vocabulary}", ["$&", "$1"], `${LINE}$&, $1\n\nTerms: $&, $1`],
    ["other braces stay", "Keep {name} and {{custom}}", ["t"], `${LINE}t\n\nKeep {name} and {{custom}}`],
  ])("%s", (_name, prompt, terms, expected) => expect(buildFormattingPrompt(prompt, terms)).toBe(expected));
});

describe("parseBackendError", () => {
  const table = EN.backendErrors;
  it.each([
    ["known code", "speech_denied|Speech recognition denied", table.speech_denied],
    ["unknown code", "model_gone|The model went away", "The model went away"],
    ["no bar", "Transcription settings are not ready yet", "Transcription settings are not ready yet"],
    ["leading bar", "|only a message", "|only a message"],
    ["upper-case code", "Speech_denied|x", "Speech_denied|x"],
    ["code with a blank", "speech denied|x", "speech denied|x"],
    ["digit first", "1code|x", "1code|x"],
    ["code of the prototype", "constructor|from the prototype", "from the prototype"],
    ["second bar kept", "odd_code|a|b", "a|b"],
  ])("%s", (_name, error, expected) => expect(parseBackendError(error, table)).toBe(expected));
  it("takes an Error's message", () => expect(parseBackendError(new Error("whisper_no_model|x"), table)).toBe(table.whisper_no_model));
});

describe("word usage counts", () => {
  const history = [
    record("Kubernetes runs on kubernetes. The category is cat-like; CAT!"),
    record("C++ and c++ again, (x) twice (x), hindi हिन्दी हिन्दीभाषी"),
    record("a.b axb a.b"),
  ];
  it.each([
    ["Kubernetes", 2],
    ["cat", 2], // "cat-like" and "CAT", not "category"
    ["category", 1],
    ["C++", 2],
    ["(x)", 2],
    ["हिन्दी", 1], // the virama is a mark: not a word boundary, and not inside "हिन्दीभाषी"
    ["a.b", 2], // the dot is literal: "axb" does not count
    ["missing", undefined],
    ["[", undefined],
  ])("%s: %s", (term, expected) => expect(countTermUsage([term], history).get(term)).toBe(expected));
  it("counts nothing without a history or a vocabulary", () => {
    expect(countTermUsage(["cat"], []).size).toBe(0);
    expect(countTermUsage([], history).size).toBe(0);
  });
  it("a token never spans two records", () => {
    expect(countTermUsage(["end start"], [record("the end"), record("start here")]).size).toBe(0);
  });
});

describe("adding a term", () => {
  it("names the existing term of another case, and refuses the 101st", () => {
    expect(decideAddTerm(["API"], "api")).toEqual({ kind: "duplicate", existing: "API" });
    expect(decideAddTerm(["API"], "API")).toEqual({ kind: "duplicate", existing: "API" });
    const full = Array.from({ length: 100 }, (_, i) => `t${i}`);
    expect(decideAddTerm(full, "new")).toEqual({ kind: "limit" });
    expect(decideAddTerm(full, "T5")).toEqual({ kind: "duplicate", existing: "t5" });
    expect(decideAddTerm(["a"], "b")).toEqual({ kind: "added", vocabulary: ["a", "b"] });
  });
});

describe("the menu-bar item's figures", () => {
  it("words per minute over the 10 newest records with a duration", () => {
    expect(trayWordsPerMinute([record("one two", 0), record("x", 0)])).toBe(0);
    expect(trayWordsPerMinute([record("one two three", 30000), record("skipped", 0)])).toBe(6);
    // The 11th record is not counted; the result is a fraction.
    const ten = Array.from({ length: 10 }, () => record("a b", 7000));
    expect(trayWordsPerMinute([...ten, record("a b c d e f", 1000)])).toBeCloseTo(20 / (70000 / 60000), 10);
  });
  it.each([
    ["apple", false, false, "System speech (PocketSphinx)"],
    ["apple", true, false, "System speech (PocketSphinx) + Formatting"],
    ["whisper", false, false, "Whisper"],
    ["whisper", true, false, "Whisper + Formatting"],
    ["apple", true, true, "Gemma Audio"],
  ] as const)("%s, formatting %s, end-to-end %s: %s", (engine, formatting, e2e, label) =>
    expect(trayModelLabel(engine, formatting, e2e)).toBe(label),
  );
});
