import { describe, expect, it } from "vitest";
import type { EventHandler, Unlisten } from "./bridge";
import { createFakeBridge } from "./fake_bridge";
import { listenInOrder } from "./listen_in_order";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("listenInOrder", () => {
  it("registers in order, one after another, and the teardown removes every listener", async () => {
    const fake = createFakeBridge();
    const order: string[] = [];
    const seen: unknown[] = [];
    const logs: string[] = [];
    const events = ["a", "b", "c"];
    const teardown = listenInOrder(
      (event, handler) => {
        order.push(event);
        return fake.listen(event, handler);
      },
      events.map((e) => [e, (p: unknown) => seen.push([e, p])] as const),
      (line) => logs.push(line),
    );
    // The first registration is under way; the others wait for it.
    expect(order).toEqual(["a"]);
    await flush();
    expect(order).toEqual(events);
    expect(logs).toEqual(["all backend event listeners registered (3)"]);
    fake.emit("b", 7);
    expect(seen).toEqual([["b", 7]]);
    teardown();
    expect(events.map((e) => fake.listenerCount(e))).toEqual([0, 0, 0]);
  });

  it("a registration that completes after the teardown is removed at once; none starts after it", async () => {
    const fake = createFakeBridge();
    const pending: (() => void)[] = [];
    const started: string[] = [];
    const slowListen = (event: string, handler: EventHandler) => {
      started.push(event);
      return new Promise<Unlisten>((resolve) => pending.push(() => fake.listen(event, handler).then(resolve)));
    };
    const logs: string[] = [];
    const teardown = listenInOrder(slowListen, [["a", () => {}], ["b", () => {}], ["c", () => {}]], (l) => logs.push(l));
    pending.shift()!(); // "a" completes
    await flush();
    expect(started).toEqual(["a", "b"]);
    teardown(); // while "b" is still registering
    expect(fake.listenerCount("a")).toBe(0);
    pending.shift()!(); // "b" completes after the teardown
    await flush();
    expect(fake.listenerCount("b")).toBe(0);
    expect(started).toEqual(["a", "b"]);
    expect(logs).toEqual([]);
  });

  it("a failed registration is logged and the others still register", async () => {
    const fake = createFakeBridge();
    const logs: string[] = [];
    listenInOrder(
      (event, handler) => (event === "b" ? Promise.reject("no such event") : fake.listen(event, handler)),
      [["a", () => {}], ["b", () => {}], ["c", () => {}]],
      (l) => logs.push(l),
    );
    await flush();
    expect(logs).toEqual(["listen b error: no such event", "all backend event listeners registered (2)"]);
    expect(fake.listenerCount("c")).toBe(1);
  });
});
