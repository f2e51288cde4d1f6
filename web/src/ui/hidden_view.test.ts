import { describe, expect, it } from "vitest";
import { HIDDEN_VIEW_CLASS, pauseAnimationsWhileHidden } from "./hidden_view";

// A document as the function sees it: a visibility state that changes, and its root's classes.
function fakeDocument(initial: DocumentVisibilityState) {
  const classes = new Set<string>(["light"]);
  const listeners = new Set<() => void>();
  const doc = {
    visibilityState: initial,
    documentElement: { classList: { toggle: (name: string, on: boolean) => (on ? classes.add(name) : classes.delete(name)) } },
    addEventListener: (_: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
  };
  const change = (state: DocumentVisibilityState) => {
    doc.visibilityState = state;
    listeners.forEach((fn) => fn());
  };
  return { doc: doc as unknown as Document, classes, listeners, change };
}

describe("pauseAnimationsWhileHidden", () => {
  it.each([
    ["visible", false],
    ["hidden", true],
  ] as const)("a page loaded %s starts with the class %s", (state, marked) => {
    const f = fakeDocument(state);
    pauseAnimationsWhileHidden(f.doc);
    expect(f.classes.has(HIDDEN_VIEW_CLASS)).toBe(marked);
  });

  it("follows every change and leaves the other classes alone; stops when released", () => {
    const f = fakeDocument("visible");
    const release = pauseAnimationsWhileHidden(f.doc);
    f.change("hidden");
    expect([...f.classes].sort()).toEqual(["light", HIDDEN_VIEW_CLASS]);
    f.change("visible");
    expect([...f.classes]).toEqual(["light"]);
    f.change("hidden");
    release();
    expect(f.listeners.size).toBe(0);
    f.change("visible");
    expect(f.classes.has(HIDDEN_VIEW_CLASS)).toBe(true);
  });
});
