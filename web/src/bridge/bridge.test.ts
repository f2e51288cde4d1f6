import { describe, expect, it, vi } from "vitest";
import { EventBus, createChannelBridge, createDetachedBridge, errorText, type MessageChannel } from "./bridge";
import { createFakeBridge } from "./fake_bridge";

// A channel that answers like the shell: JSON text on success, an Error on failure.
function shellChannel(answer: (m: Record<string, unknown>) => unknown) {
  const sent: Record<string, unknown>[] = [];
  const channel: MessageChannel = {
    postMessage: async (m) => {
      sent.push(m as Record<string, unknown>);
      const result = answer(m as Record<string, unknown>);
      if (result instanceof Error) throw result;
      return JSON.stringify(result);
    },
  };
  return { channel, sent };
}

describe("channel bridge", () => {
  it("sends invoke messages and parses the JSON answer", async () => {
    const { channel, sent } = shellChannel((m) => ({ echoed: m.args }));
    const b = createChannelBridge(channel, {});
    await expect(b.invoke("list_models", { a: 1 })).resolves.toEqual({ echoed: { a: 1 } });
    await expect(b.invoke("frontend_log")).resolves.toEqual({ echoed: {} });
    expect(sent[0]).toEqual({ kind: "invoke", cmd: "list_models", args: { a: 1 } });
  });

  it("answers null for a command without a value", async () => {
    const b = createChannelBridge({ postMessage: async () => "null" }, {});
    await expect(b.invoke("hide_window")).resolves.toBeNull();
  });

  it("rejects with the backend's error text as a string", async () => {
    for (const reason of [new Error("Command nope not found"), "Command nope not found", { message: "Command nope not found" }]) {
      const b = createChannelBridge({ postMessage: () => Promise.reject(reason) }, {});
      await expect(b.invoke("nope")).rejects.toBe("Command nope not found");
    }
  });

  it("reads the version and asks for exit and relaunch", async () => {
    const { channel, sent } = shellChannel((m) => (m.op === "version" ? "0.1.0" : null));
    const b = createChannelBridge(channel, {});
    expect(await b.getVersion()).toBe("0.1.0");
    await b.exit();
    await b.relaunch();
    expect(sent.slice(1)).toEqual([
      { kind: "app", op: "exit", code: 0 },
      { kind: "app", op: "relaunch" },
    ]);
  });

  it("delivers the shell's events to listeners until they unlisten", async () => {
    const host: { __voxtrelIpc?: { event(n: string, p: unknown): void } } = {};
    const b = createChannelBridge({ postMessage: async () => "null" }, host);
    const got: unknown[] = [];
    const off = await b.listen("model-changed", (e) => got.push([e.event, e.payload]));
    host.__voxtrelIpc!.event("model-changed", { id: "base" });
    host.__voxtrelIpc!.event("other", 1);
    off();
    host.__voxtrelIpc!.event("model-changed", { id: "small" });
    expect(got).toEqual([["model-changed", { id: "base" }]]);
  });
});

describe("event bus", () => {
  it("keeps calling listeners when one throws, and counts double listens twice", () => {
    const bus = new EventBus();
    const seen: string[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const handler = () => seen.push("h");
    bus.on("e", () => {
      throw new Error("boom");
    });
    const off1 = bus.on("e", handler);
    bus.on("e", handler);
    bus.dispatch("e", null);
    expect(seen).toEqual(["h", "h"]);
    expect(error).toHaveBeenCalledOnce();
    off1();
    off1(); // a second call is harmless
    expect(bus.count("e")).toBe(2);
    error.mockRestore();
  });

  it("lets a listener unlisten itself while the event is delivered", () => {
    const bus = new EventBus();
    const seen: number[] = [];
    const off = bus.on("e", () => {
      seen.push(1);
      off();
    });
    bus.on("e", () => seen.push(2));
    bus.dispatch("e", null);
    bus.dispatch("e", null);
    expect(seen).toEqual([1, 2, 2]);
  });
});

describe("error text and detached bridge", () => {
  it.each([
    ["text", "text"],
    [new Error("from error"), "from error"],
    [42, "42"],
  ])("errorText(%s)", (reason, text) => expect(errorText(reason)).toBe(text));

  it("fails every call outside the app", async () => {
    const b = createDetachedBridge();
    await expect(b.invoke("frontend_log", { msg: "x" })).rejects.toBe("Not running inside the Voxtrel app");
    await expect(b.getVersion()).rejects.toBeTypeOf("string");
  });
});

describe("fake bridge", () => {
  it("answers from handlers, records calls and rejects unknown commands like the backend", async () => {
    const fake = createFakeBridge({
      get_active_model: () => "base",
      select_model: () => {
        throw new Error("Model not found");
      },
    });
    await expect(fake.invoke("get_active_model")).resolves.toBe("base");
    await expect(fake.invoke("select_model", { id: "x" })).rejects.toBe("Model not found");
    await expect(fake.invoke("missing")).rejects.toBe("Command missing not found");
    expect(fake.calls.map((c) => c.command)).toEqual(["get_active_model", "select_model", "missing"]);
    const seen: unknown[] = [];
    const off = await fake.listen("recording-started", (e) => seen.push(e.payload));
    fake.emit("recording-started", 1);
    off();
    fake.emit("recording-started", 2);
    expect(seen).toEqual([1]);
    expect(fake.listenerCount("recording-started")).toBe(0);
  });
});
