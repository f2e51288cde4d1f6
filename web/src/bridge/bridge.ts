// The page's one way to the backend: commands, events, the app version and process control.
//
// In the app the shell offers window.webkit.messageHandlers.voxtrel, whose postMessage answers
// with a promise: a command resolves with its answer as JSON text or rejects with the error
// text. The shell delivers events by calling window.__voxtrelIpc.event(name, payload).

import type { CommandAnswer, CommandName, EventName, EventPayloads, InvokeArgs } from "./commands";

export type Unlisten = () => void;
export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}
export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;

export interface Bridge {
  /** Runs a backend command; rejects with the backend's error text (a string). */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Listens to a named event until the returned function is called. */
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  getVersion(): Promise<string>;
  exit(code?: number): Promise<void>;
  relaunch(): Promise<void>;
  /** Asks the shell's updater for a newer release; only the shell's own channel (and test fakes)
   * offer it. Answers null when there is none. */
  checkUpdate?(timeoutMs: number): Promise<AvailableUpdate | null>;
  /** Tells the shell the boxes this window draws (where transparency cannot be blended);
   * answers whether the shell uses them. Only the shell's own channel offers it. */
  reportShape?(boxes: ShapeBox[]): Promise<boolean>;
}

/** A download event of an update: "Started" with the announced length (absent when unknown),
 * "Progress" with the length of a received chunk, "Finished". */
export interface UpdateDownloadEvent {
  event: "Started" | "Progress" | "Finished";
  data: { contentLength?: number; chunkLength?: number };
}

/** A newer release the updater found: its version, its notes, and the way to install it. */
export interface AvailableUpdate {
  version: string;
  body: string;
  /** Downloads, verifies and installs it; rejects with the updater's error text. */
  downloadAndInstall(onEvent: (event: UpdateDownloadEvent) => void, timeoutMs: number): Promise<void>;
}

/** A drawn box in window pixels, with the radius of its corners. */
export interface ShapeBox {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

/** The shell's message channel (window.webkit.messageHandlers.voxtrel). */
export interface MessageChannel {
  postMessage(message: unknown): Promise<unknown>;
}

/** Named listeners; a failing listener does not keep the others from running. */
export class EventBus {
  private listeners = new Map<string, Set<EventHandler>>();

  on(event: string, handler: EventHandler): Unlisten {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    // A wrapper per call, so listening twice with one function means two listeners.
    const entry: EventHandler = (e) => handler(e);
    set.add(entry);
    return () => {
      const current = this.listeners.get(event);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) this.listeners.delete(event);
    };
  }

  dispatch(event: string, payload: unknown): void {
    const set = this.listeners.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(`listener of ${event} failed`, error);
      }
    }
  }

  count(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }
}

/** The error text of a rejected message, whatever form the channel gave it. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && "message" in reason) return String((reason as { message: unknown }).message);
  return String(reason);
}

function parseAnswer(raw: unknown): unknown {
  if (typeof raw !== "string") return raw ?? null;
  return raw === "" ? null : JSON.parse(raw);
}

interface IpcHost {
  __voxtrelIpc?: { event(name: string, payload: unknown): void };
}

/** The bridge over the shell's channel; `host` receives the event entry point the shell calls. */
export function createChannelBridge(channel: MessageChannel, host: IpcHost): Bridge {
  const bus = new EventBus();
  host.__voxtrelIpc = { event: (name, payload) => bus.dispatch(name, payload) };

  const send = async (message: Record<string, unknown>): Promise<unknown> => {
    let raw: unknown;
    try {
      raw = await channel.postMessage(message);
    } catch (reason) {
      throw errorText(reason);
    }
    return parseAnswer(raw);
  };

  // Each install gets an id; the shell tags its "updater-download" events with it.
  let downloads = 0;
  const downloadAndInstall = async (onEvent: (event: UpdateDownloadEvent) => void, timeoutMs: number) => {
    const id = ++downloads;
    const stop = bus.on("updater-download", ({ payload }) => {
      const p = payload as { id?: number; event?: string; contentLength?: number; chunkLength?: number } | null;
      if (!p || p.id !== id) return;
      if (p.event !== "Started" && p.event !== "Progress" && p.event !== "Finished") return;
      const data: UpdateDownloadEvent["data"] = {};
      if (typeof p.contentLength === "number") data.contentLength = p.contentLength;
      if (typeof p.chunkLength === "number") data.chunkLength = p.chunkLength;
      onEvent({ event: p.event, data });
    });
    try {
      await send({ kind: "app", op: "downloadAndInstall", id, timeout: timeoutMs });
    } finally {
      stop();
    }
  };

  return {
    invoke: <T>(command: string, args: Record<string, unknown> = {}) =>
      send({ kind: "invoke", cmd: command, args }) as Promise<T>,
    checkUpdate: async (timeoutMs) => {
      const found = (await send({ kind: "app", op: "check", timeout: timeoutMs })) as { version?: unknown; body?: unknown } | null;
      if (!found || typeof found.version !== "string") return null;
      return { version: found.version, body: typeof found.body === "string" ? found.body : "", downloadAndInstall };
    },
    listen: async <T>(event: string, handler: EventHandler<T>) => bus.on(event, handler as EventHandler),
    getVersion: async () => String(await send({ kind: "app", op: "version" })),
    exit: async (code = 0) => {
      await send({ kind: "app", op: "exit", code });
    },
    relaunch: async () => {
      await send({ kind: "app", op: "relaunch" });
    },
    reportShape: async (boxes) => (await send({ kind: "window", op: "shape", boxes })) === true,
  };
}

/** Outside the app (a plain browser on the dev server): every call fails, events never come. */
export function createDetachedBridge(): Bridge {
  const fail = () => Promise.reject("Not running inside the Voxtrel app");
  return {
    invoke: fail,
    listen: async () => () => {},
    getVersion: fail,
    exit: fail,
    relaunch: fail,
  };
}

type WebKitWindow = { webkit?: { messageHandlers?: { voxtrel?: MessageChannel } } } & IpcHost;

function defaultBridge(): Bridge {
  if (typeof window === "undefined") return createDetachedBridge();
  const w = window as unknown as WebKitWindow;
  const channel = w.webkit?.messageHandlers?.voxtrel;
  return channel ? createChannelBridge(channel, w) : createDetachedBridge();
}

let current: Bridge | null = null;

/** The page's bridge (the app's channel when there is one). */
export function bridge(): Bridge {
  current ??= defaultBridge();
  return current;
}

/** Replaces the page's bridge (tests); null goes back to the default. */
export function setBridge(replacement: Bridge | null): void {
  current = replacement;
}

/** Runs a backend command by its name in the command map, with that command's arguments. */
export const invoke = <C extends CommandName>(command: C, ...[args]: InvokeArgs<C>): Promise<CommandAnswer<C>> =>
  bridge().invoke<CommandAnswer<C>>(command, args as Record<string, unknown> | undefined);
/** Listens to a backend event by its name in the event map. */
export const listen = <E extends EventName>(event: E, handler: EventHandler<EventPayloads[E]>) =>
  bridge().listen<EventPayloads[E]>(event, handler);
export const getVersion = () => bridge().getVersion();
export const exitApp = (code?: number) => bridge().exit(code);
export const relaunchApp = () => bridge().relaunch();
