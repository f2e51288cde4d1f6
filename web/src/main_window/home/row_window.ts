// Which rows of a long list are in the document. WebKit keeps some 30-40 KB for every row it holds
// (its boxes, styles and layers, shown or not), so a day of dictations made the main window's web
// process grow with each one; only the rows near the visible part are kept, and the space of the
// others is the list's padding. Rows have different heights (a transcript may wrap): each height is
// measured once its row has been shown, and rows never shown count as the average of those measured.
import type { RefObject } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";

// A row of one line of text (14 px of padding above and below, the line, the border).
export const ESTIMATED_ROW_PX = 49;
// Rows kept beyond each edge of the visible part: scrolling by a page or moving the focus by Tab
// finds the next rows already there.
export const OVERSCAN_PX = 800;

export interface RowWindow {
  start: number; // first row in the document
  end: number; // one past the last
  before: number; // the height of the rows before start
  after: number; // the height of the rows from end on
}

// The rows that meet [from, to] (pixels from the list's top), widened by OVERSCAN_PX on each side
// and to the row `keep` (the one holding the focus, -1 for none), from each row's height (null
// where it was never measured: `estimate` is taken).
export function rowWindow(heights: readonly (number | null)[], estimate: number, from: number, to: number, keep = -1): RowWindow {
  const count = heights.length;
  const height = (i: number) => heights[i] ?? estimate;
  let start = 0;
  let top = 0;
  while (start < count && top + height(start) <= from - OVERSCAN_PX) top += height(start++);
  if (start === count && count > 0) top -= height(--start);
  let end = start;
  let bottom = top;
  while (end < count && (end === start || bottom < to + OVERSCAN_PX)) bottom += height(end++);
  if (keep >= 0 && keep < count) {
    while (keep < start) top -= height(--start);
    while (keep >= end) bottom += height(end++);
  }
  let total = bottom;
  for (let i = end; i < count; i++) total += height(i);
  return { start, end, before: top, after: total - bottom };
}

// The window of `keys` (one per row, in order) shown inside `list`, which scrolls in `scroller`.
// Every row element carries data-row-key with its key. Returns the window; the caller renders rows
// start..end and pads the list by before and after.
export function useRowWindow(keys: readonly string[], scroller: RefObject<HTMLElement>, list: RefObject<HTMLElement>): RowWindow {
  const heights = useRef(new Map<string, number>());
  const [view, setView] = useState({ from: 0, to: 1200 });
  const [focused, setFocused] = useState<string | null>(null);
  const [, setMeasured] = useState(0);

  // Where the visible part lies in the list, read again on each scroll, resize and focus change.
  useLayoutEffect(() => {
    const box = scroller.current;
    if (!box) return;
    let frame = 0;
    const read = () => {
      frame = 0;
      const el = list.current;
      if (!el) return;
      const from = box.getBoundingClientRect().top - el.getBoundingClientRect().top;
      const next = { from, to: from + box.clientHeight };
      setView((v) => (Math.abs(v.from - next.from) < 1 && Math.abs(v.to - next.to) < 1 ? v : next));
    };
    const later = () => {
      if (!frame) frame = requestAnimationFrame(read);
    };
    const focusIn = (e: FocusEvent) => {
      const row = (e.target as Element | null)?.closest?.("[data-row-key]");
      setFocused(row ? row.getAttribute("data-row-key") : null);
    };
    const focusOut = (e: FocusEvent) => {
      if (!list.current?.contains(e.relatedTarget as Node | null)) setFocused(null);
    };
    read();
    box.addEventListener("scroll", later, { passive: true });
    box.addEventListener("focusin", focusIn);
    box.addEventListener("focusout", focusOut);
    const resized = new ResizeObserver(later);
    resized.observe(box);
    return () => {
      cancelAnimationFrame(frame);
      box.removeEventListener("scroll", later);
      box.removeEventListener("focusin", focusIn);
      box.removeEventListener("focusout", focusOut);
      resized.disconnect();
    };
  }, [scroller, list, keys.length > 0]);

  const known = heights.current;
  let sum = 0;
  let measured = 0;
  const rowHeights = keys.map((k) => {
    const h = known.get(k);
    if (h === undefined) return null;
    sum += h;
    measured++;
    return h;
  });
  const estimate = measured ? sum / measured : ESTIMATED_ROW_PX;
  const win = rowWindow(rowHeights, estimate, view.from, view.to, focused ? keys.indexOf(focused) : -1);

  // The rows shown are measured; a row above the visible part that turns out taller or shorter
  // than counted moves the scroll position by the difference, so what the user looks at stays put.
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    let changed = false;
    let above = 0;
    for (const row of Array.from(el.querySelectorAll<HTMLElement>("[data-row-key]"))) {
      const key = row.getAttribute("data-row-key")!;
      const box = row.getBoundingClientRect();
      const was = known.get(key);
      if (was !== undefined && Math.abs(was - box.height) < 0.5) continue;
      changed = true;
      known.set(key, box.height);
      if (scroller.current && box.bottom <= scroller.current.getBoundingClientRect().top) above += box.height - (was ?? estimate);
    }
    if (known.size > keys.length * 2) {
      const live = new Set(keys);
      for (const key of known.keys()) if (!live.has(key)) known.delete(key);
    }
    if (above && scroller.current) scroller.current.scrollTop += above;
    if (changed) setMeasured((n) => n + 1);
  });

  return win;
}
