import { describe, expect, it } from "vitest";
import { choicesAfterDeletion, formatBytes, speechBadge, speechRowView, type ModelStatus } from "./model_rows";

const row = (id: string, engine: string, flags: Partial<ModelStatus> = {}): ModelStatus => ({
  id,
  label: id,
  description: "",
  engine,
  size_bytes: 1,
  downloaded: false,
  downloadable: true,
  active: false,
  ...flags,
});

it.each([
  [0, "0 KB"],
  [999_999, "977 KB"],
  [1_000_000, "1 MB"],
  [32_152_673, "32 MB"],
  [999_999_999, "1000 MB"],
  [1_500_000_000, "1.5 GB"],
])("formatBytes(%d) is %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));

it.each([
  ["whisper", "Whisper", "#3b82f6"],
  ["apple", "PocketSphinx", "#10b981"],
  ["sherpa_canary", "Sherpa ONNX", "#14b8a6"],
  ["litert_lm", "Gemma Audio", "#a855f7"],
])("the %s badge", (engine, text, color) => expect(speechBadge(engine)).toMatchObject({ text, color }));

it("another engine's badge is the table's local-model text on the Gemma colours", () => {
  expect(speechBadge("onnx")).toEqual({ key: "localModel", background: "rgba(147, 51, 234, 0.1)", color: "#a855f7" });
});

describe("speech row", () => {
  const idle = { downloadingId: null, progress: 0, busyId: null };
  it("with end-to-end on, the active selected speech model is selected, not in use", () => {
    const view = speechRowView(row("tiny", "whisper", { downloaded: true, active: true }), {
      engine: "whisper",
      endToEndEnabled: true,
      selectedId: "tiny",
      endToEndList: false,
    }, idle);
    expect([view.inUse, view.marker]).toEqual([false, "selected"]);
  });
});

describe("after deleting a model", () => {
  const ids = { lastSttModelId: "tiny", lastEndToEndModelId: "stt-gemma-4-e4b" };
  const fallback = [row("turbo-q5", "whisper"), row("stt-whisperkit", "apple", { downloaded: true, active: true })];
  it.each([
    ["the selected end-to-end model, backend falls back to the recogniser", "stt-gemma-4-e4b", fallback,
      { lastEndToEndModelId: "stt-gemma-4-e2b", endToEndEnabled: false }],
    ["the selected end-to-end model, another end-to-end model is active", "stt-gemma-4-e4b",
      [row("stt-gemma-3n", "litert_lm", { downloaded: true, active: true })],
      { lastEndToEndModelId: "stt-gemma-3n", endToEndEnabled: false }],
    ["the selected speech model, a whisper model is active", "tiny", [row("base", "whisper", { downloaded: true, active: true })],
      { lastSttModelId: "base", engine: "whisper" }],
    ["the selected speech model, the recogniser is active", "tiny", fallback, {}],
    ["a model that is not selected", "base", [row("base", "whisper", { downloaded: true, active: true })], {}],
    ["any, with no active downloaded model", "stt-gemma-4-e4b", [row("turbo-q5", "whisper", { active: true })], {}],
  ])("%s", (_, deleted, models, expected) => {
    expect(choicesAfterDeletion(deleted, models, ids, "stt-gemma-4-e2b")).toEqual(expected);
  });
});
