// Usage figures drawn from the stored history; nothing here leaves the page.
import type { TranscriptRecord } from "../../store/storage";
import { countWords } from "../../store/text";

export const ANALYTICS_PERIODS = ["1d", "7d", "1m", "1y", "all"] as const;
export type Period = (typeof ANALYTICS_PERIODS)[number];

const DAY_MS = 24 * 60 * 60 * 1000;

export const STOP_WORDS = new Set(
  ("the a an and or but in on at to for of with by from is it that this was are be have has had not do does did " +
    "will would could should may might i you he she we they me him her us them my your his its our their what " +
    "which who when where why how all each every both few more most other some such no nor so than too very just " +
    "about as if").split(" "),
);

/** The first moment of the period, or null for every record. */
export function periodStart(period: Period, now: Date): Date | null {
  switch (period) {
    case "1d":
      return new Date(now.getFullYear(), now.getMonth(), now.getDate());
    case "7d":
      return new Date(now.getTime() - 7 * DAY_MS);
    case "1m":
      return new Date(now.getTime() - 30 * DAY_MS);
    case "1y":
      return new Date(now.getTime() - 365 * DAY_MS);
    case "all":
      return null;
  }
}

export function periodRecords(history: readonly TranscriptRecord[], period: Period, now: Date): TranscriptRecord[] {
  const start = periodStart(period, now);
  return start ? history.filter((r) => r.timestamp.getTime() >= start.getTime()) : [...history];
}

const localDateKey = (d: Date) => `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;

/**
 * Days in a row with a dictation, counted back from today over the whole history. Today without
 * one does not end the streak. Steps go by calendar date, so a day of 23 or 25 hours (a change of
 * daylight saving time) is neither skipped nor counted twice.
 */
export function streakDays(history: readonly TranscriptRecord[], now: Date): number {
  const dates = new Set(history.map((r) => localDateKey(r.timestamp)));
  let streak = 0;
  for (let back = 0; back < 365; back++) {
    const day = new Date(now.getFullYear(), now.getMonth(), now.getDate() - back);
    if (dates.has(localDateKey(day))) streak += 1;
    else if (back > 0) break;
  }
  return streak;
}

const TOKEN = /[\p{Alphabetic}\p{M}\p{Nd}]+/gu;

/** The 8 most used words of three characters or more, stop words left out; ties keep the order
 * in which the words were first met. */
export function topWords(records: readonly TranscriptRecord[], limit = 8): { word: string; count: number }[] {
  const counts = new Map<string, number>();
  for (const record of records) {
    for (const [token] of record.text.toLowerCase().matchAll(TOKEN)) {
      if ([...token].length <= 2 || STOP_WORDS.has(token)) continue;
      counts.set(token, (counts.get(token) ?? 0) + 1);
    }
  }
  // Array.prototype.sort is stable: equal counts stay in insertion (first-met) order.
  return [...counts]
    .map(([word, count]) => ({ word, count }))
    .sort((a, b) => b.count - a.count)
    .slice(0, limit);
}

export interface Figures {
  dictations: number;
  words: number;
  wpm: number;
  average: number;
  timeMs: number;
  longestMs: number;
  peakWords: number;
  top: { word: string; count: number }[];
}

export function computeFigures(records: readonly TranscriptRecord[]): Figures {
  let words = 0;
  let timedWords = 0;
  let timedMs = 0;
  let timeMs = 0;
  let longestMs = 0;
  let peakWords = 0;
  for (const record of records) {
    const n = countWords(record.text);
    const ms = record.durationMs > 0 ? record.durationMs : 0;
    words += n;
    timeMs += ms;
    longestMs = Math.max(longestMs, ms);
    peakWords = Math.max(peakWords, n);
    if (ms > 0) {
      timedWords += n;
      timedMs += ms;
    }
  }
  return {
    dictations: records.length,
    words,
    wpm: timedMs > 0 ? Math.round(timedWords / (timedMs / 60000)) : 0,
    average: records.length ? Math.round(words / records.length) : 0,
    timeMs,
    longestMs,
    peakWords,
    top: topWords(records),
  };
}

export function formatDuration(ms: number): string {
  if (ms < 1000) return "0s";
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  const r = s % 60;
  if (m < 60) return r ? `${m}m ${r}s` : `${m}m`;
  const h = Math.floor(m / 60);
  const n = m % 60;
  return n ? `${h}h ${n}m` : `${h}h`;
}
