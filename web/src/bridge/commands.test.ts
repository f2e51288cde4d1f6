// The page's command and event maps against the backend's sources: the dispatcher's table row for
// row (names, order, argument keys and kinds), and every event name emitted somewhere.
import { describe, expect, it } from "vitest";
import { COMMAND_ARGS, type EventPayloads } from "./commands";
import dispatcherSource from "../../../src/main/dispatcher.cpp?raw";

const backendSources = import.meta.glob("../../../src/**/*.cpp", { query: "?raw", import: "default", eager: true }) as Record<
  string,
  string
>;

/** The rows of the dispatcher's table: name and argument (key, kind) pairs, in order. */
function backendTable(source: string): [string, [string, string][]][] {
  const start = source.indexOf("kCommands = {");
  const end = source.indexOf("\n};", start);
  expect(start, "the dispatcher's table").toBeGreaterThan(-1);
  const table = source.slice(start, end).replace(/\s+/g, " ");
  const rows: [string, [string, string][]][] = [];
  for (const row of table.matchAll(/\{"(\w+)", \{(.*?)\}, M::\w+,/g)) {
    const args = [...row[2].matchAll(/\{"(\w+)", A::(\w+)\}/g)].map((a): [string, string] => [a[1], a[2]]);
    rows.push([row[1], args]);
  }
  return rows;
}

// Every event the page knows, as a value, so the list can be compared (the map is a type).
const EVENTS: Record<keyof EventPayloads, true> = {
  "recording-started": true,
  "recording-stopped": true,
  "recording-error": true,
  "dictation-complete": true,
  "injection-error": true,
  "transcription-backgrounded": true,
  "secure-input-changed": true,
  "accessibility-denied": true,
  "live-transcript": true,
  "selected-microphone-changed": true,
  "model-changed": true,
  "formatting-model-changed": true,
  "model-download-progress": true,
  "formatting-model-download-progress": true,
  "updater-download": true,
};

describe("the command map", () => {
  it("has the backend's rows in its order, with the same argument keys and kinds", () => {
    const backend = backendTable(dispatcherSource);
    expect(backend.length).toBeGreaterThan(50);
    const page = Object.entries(COMMAND_ARGS).map(([name, args]): [string, [string, string][]] => [
      name,
      Object.entries(args as Record<string, string>),
    ]);
    expect(page).toEqual(backend);
  });
});

describe("the event map", () => {
  const emitted = new Set<string>();
  for (const source of Object.values(backendSources)) {
    for (const m of source.matchAll(/emit(?:_to)?\((?:[^;]*?,\s*)?"([a-z]+(?:-[a-z]+)+)"/g)) emitted.add(m[1]);
    for (const m of source.matchAll(/"([a-z]+(?:-[a-z]+)*-(?:progress|download))"/g)) emitted.add(m[1]);
  }

  it("names every event the backend emits", () => {
    expect(emitted.size).toBeGreaterThan(10);
    const unknown = [...emitted].filter((name) => !(name in EVENTS));
    expect(unknown).toEqual([]);
  });

  it("names no event that the backend's sources never mention", () => {
    const all = Object.values(backendSources).join("\n");
    const missing = Object.keys(EVENTS).filter((name) => !all.includes(`"${name}"`));
    expect(missing).toEqual([]);
  });
});
