import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { TranscriptRecord } from "../../store/storage";
import { computeFigures, formatDuration, periodRecords, streakDays, topWords } from "./figures";

const at = (timestamp: Date | string | number, text = "word", durationMs = 1000): TranscriptRecord => ({
  id: String(new Date(timestamp).getTime()),
  text,
  timestamp: new Date(timestamp),
  durationMs,
});

describe("formatDuration", () => {
  it.each([
    [0, "0s"],
    [999, "0s"],
    [1000, "1s"],
    [59_400, "59s"],
    [59_600, "1m"],
    [61_000, "1m 1s"],
    [3_599_000, "59m 59s"],
    [3_600_000, "1h"],
    [3_725_000, "1h 2m"],
  ])("%d ms reads %s", (ms, text) => expect(formatDuration(ms)).toBe(text));
});

describe("figures of a period", () => {
  it("words per minute uses only records with a duration; 0 without one", () => {
    const f = computeFigures([at("2026-01-01T10:00:00Z", "one two three four", 0), at("2026-01-01T10:01:00Z", "a b c", 30000)]);
    expect([f.dictations, f.words, f.wpm, f.average, f.timeMs, f.longestMs, f.peakWords]).toEqual([2, 7, 6, 4, 30000, 30000, 4]);
    expect(computeFigures([at("2026-01-01T10:00:00Z", "some words", 0)]).wpm).toBe(0);
    expect(computeFigures([])).toMatchObject({ dictations: 0, words: 0, wpm: 0, average: 0, timeMs: 0, top: [] });
  });

  it("top words: stop words and short tokens left out, ties in first-met order, at most 8", () => {
    expect(topWords([at(0, "The and is it to of an if so we my ok no")])).toEqual([]);
    const records = [at(0, "zeta alpha, Zeta! beta"), at(1, "alpha gamma delta epsilon eta theta iota kappa lambda")];
    expect(topWords(records)).toEqual([
      { word: "zeta", count: 2 },
      { word: "alpha", count: 2 },
      { word: "beta", count: 1 },
      { word: "gamma", count: 1 },
      { word: "delta", count: 1 },
      { word: "epsilon", count: 1 },
      { word: "eta", count: 1 },
      { word: "theta", count: 1 },
    ]);
    // Marks belong to their letters: one Hindi word, not two fragments.
    expect(topWords([at(0, "हिन्दी हिन्दी")])).toEqual([{ word: "हिन्दी", count: 2 }]);
  });

  it("period boundaries: today from local midnight, the others back from now", () => {
    const now = new Date(2026, 2, 10, 0, 5);
    const history = [
      at(new Date(2026, 2, 10, 0, 0)),
      at(new Date(2026, 2, 9, 23, 59)),
      at(new Date(now.getTime() - 7 * 86400e3)),
      at(new Date(now.getTime() - 7 * 86400e3 - 1)),
      at(new Date(now.getTime() - 30 * 86400e3)),
      at(new Date(now.getTime() - 365 * 86400e3 - 1)),
    ];
    const counts = (["1d", "7d", "1m", "1y", "all"] as const).map((p) => periodRecords(history, p, now).length);
    expect(counts).toEqual([1, 3, 5, 5, 6]);
  });
});

describe("streak", () => {
  it("counts back from today; an empty today does not end it; at most 365", () => {
    const now = new Date(2026, 5, 15, 12);
    const day = (d: number) => at(new Date(2026, 5, d, 9));
    expect(streakDays([day(15), day(14), day(13), day(11)], now)).toBe(3);
    expect(streakDays([day(14), day(13)], now)).toBe(2); // ended yesterday: still counts
    expect(streakDays([day(13)], now)).toBe(0);
    expect(streakDays([], now)).toBe(0);
    const years = Array.from({ length: 400 }, (_, i) => at(new Date(2026, 5, 15 - i, 9)));
    expect(streakDays(years, now)).toBe(365);
  });

  describe("across a change of daylight saving time (Europe/Berlin)", () => {
    // Node reads TZ again whenever it changes.
    const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
    const previous = env.TZ;
    beforeAll(() => {
      env.TZ = "Europe/Berlin";
    });
    afterAll(() => {
      if (previous === undefined) delete env.TZ;
      else env.TZ = previous;
    });
    it.each([
      // A 23-hour day: stepping back 24 h from 00:30 on the 31st lands on the 29th, skipping the 30th.
      ["spring", "2025-03-31T00:30:00+02:00", ["2025-03-29T12:00:00+01:00", "2025-03-30T12:00:00+02:00"], 2],
      // A 25-hour day: stepping back 24 h from 23:30 on the 26th lands on the 26th again.
      ["autumn", "2025-10-26T23:30:00+01:00", ["2025-10-25T12:00:00+02:00", "2025-10-26T12:00:00+01:00"], 2],
    ])("%s", (_name, now, stamps, expected) => {
      expect(new Date(now).getHours()).toBe(now.includes("00:30") ? 0 : 23); // the zone is in force
      expect(streakDays(stamps.map((s) => at(s)), new Date(now))).toBe(expected);
    });
  });
});
