// Registers event listeners one after another, in the given order, and takes them all down again.
import type { EventHandler, Unlisten } from "./bridge";

// Generic in the event names, so the page's own listen passes only names of its event map.
type ListenFn<Name extends string> = (event: Name, handler: EventHandler) => Promise<Unlisten>;

/**
 * Starts the registrations and returns the teardown. A registration that completes after the
 * teardown is removed at once, and none is started after it.
 */
export function listenInOrder<Name extends string>(
  listen: ListenFn<Name>,
  handlers: readonly (readonly [Name, (payload: unknown) => void])[],
  log: (line: string) => void,
): () => void {
  let tornDown = false;
  const unlisteners: Unlisten[] = [];
  (async () => {
    for (const [event, handle] of handlers) {
      let unlisten: Unlisten;
      try {
        unlisten = await listen(event, (e) => handle(e.payload));
      } catch (error) {
        log(`listen ${event} error: ${error}`);
        continue;
      }
      if (tornDown) {
        unlisten();
        return;
      }
      unlisteners.push(unlisten);
    }
    log(`all backend event listeners registered (${unlisteners.length})`);
  })();
  return () => {
    tornDown = true;
    unlisteners.splice(0).forEach((unlisten) => unlisten());
  };
}
