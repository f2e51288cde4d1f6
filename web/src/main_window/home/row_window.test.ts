import { describe, expect, it } from "vitest";
import { OVERSCAN_PX, rowWindow } from "./row_window";

describe("rowWindow", () => {
  const rows = (count: number, h: number | null = 50) => Array.from({ length: count }, () => h);

  it.each([
    // [case, heights, from, to, keep, start, end]
    ["top of a long list", rows(1000), 0, 600, -1, 0, (600 + OVERSCAN_PX) / 50],
    ["middle: the overscan on both sides", rows(1000), 10000, 10600, -1, (10000 - OVERSCAN_PX) / 50, (10600 + OVERSCAN_PX) / 50],
    ["past the end keeps the last row", rows(10), 5000, 5600, -1, 9, 10],
    ["a short list is whole", rows(5), 0, 600, -1, 0, 5],
    ["the focused row far above stays", rows(1000), 20000, 20600, 3, 3, (20600 + OVERSCAN_PX) / 50],
    ["the focused row far below stays", rows(1000), 0, 600, 900, 0, 901],
    ["unmeasured rows count as the estimate", rows(1000, null), 10000, 10600, -1, (10000 - OVERSCAN_PX) / 25, (10600 + OVERSCAN_PX) / 25],
  ] as const)("%s", (_, heights, from, to, keep, start, end) => {
    const w = rowWindow(heights, 25, from, to, keep);
    expect([w.start, w.end]).toEqual([start, end]);
  });

  it("the padding before and after holds the rows left out, of their own heights", () => {
    const heights = Array.from({ length: 500 }, (_, i) => (i % 3 === 0 ? null : 20 + (i % 7) * 10));
    const height = (i: number) => heights[i] ?? 33;
    const total = heights.reduce<number>((sum, _, i) => sum + height(i), 0);
    for (const from of [0, 1234, 7000, total - 300]) {
      const w = rowWindow(heights, 33, from, from + 300);
      let before = 0;
      for (let i = 0; i < w.start; i++) before += height(i);
      let shown = 0;
      for (let i = w.start; i < w.end; i++) shown += height(i);
      expect(w.before).toBeCloseTo(before);
      expect(w.before + shown + w.after).toBeCloseTo(total);
      // The rows shown cover the visible part.
      expect(w.before).toBeLessThanOrEqual(Math.max(0, from));
      expect(w.before + shown).toBeGreaterThanOrEqual(Math.min(total, from + 300));
    }
  });
});
