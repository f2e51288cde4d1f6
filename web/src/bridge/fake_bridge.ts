// A scriptable bridge for tests: commands answer from handlers, events are pushed by the test.
import { type AvailableUpdate, type Bridge, type EventHandler, EventBus } from "./bridge";

export type FakeHandler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface FakeBridge extends Bridge {
  /** Every invoke, in order. */
  calls: { command: string; args: Record<string, unknown> }[];
  /** Delivers an event as the backend would. */
  emit(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
  exited: number | null;
  relaunched: boolean;
  /** What the updater's check answers (null: no update); the time-outs it was asked with. */
  availableUpdate: AvailableUpdate | null;
  updateChecks: number[];
}

/** Unknown commands reject with the backend's own text; a handler that throws rejects with its message. */
export function createFakeBridge(handlers: Record<string, FakeHandler> = {}, version = "0.1.0"): FakeBridge {
  const bus = new EventBus();
  const fake: FakeBridge = {
    calls: [],
    exited: null,
    relaunched: false,
    availableUpdate: null,
    updateChecks: [],
    async checkUpdate(timeoutMs: number) {
      fake.updateChecks.push(timeoutMs);
      return fake.availableUpdate;
    },
    async invoke<T>(command: string, args: Record<string, unknown> = {}) {
      fake.calls.push({ command, args });
      const handler = handlers[command];
      if (!handler) throw `Command ${command} not found`;
      try {
        return (await handler(args)) as T;
      } catch (error) {
        throw error instanceof Error ? error.message : String(error);
      }
    },
    async listen<T>(event: string, handler: EventHandler<T>) {
      return bus.on(event, handler as EventHandler);
    },
    async getVersion() {
      return version;
    },
    async exit(code = 0) {
      fake.exited = code;
    },
    async relaunch() {
      fake.relaunched = true;
    },
    emit: (event, payload = null) => bus.dispatch(event, payload),
    listenerCount: (event) => bus.count(event),
  };
  return fake;
}
