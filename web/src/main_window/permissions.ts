// The state of the three accesses the app needs (accessibility, microphone, speech recognition),
// kept current by polling the backend: quickly while the user is likely to be changing them,
// slowly otherwise. The main window runs it for its whole life.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke, listen } from "../bridge/bridge";
import type { CommandName } from "../bridge/commands";
import { listenInOrder } from "../bridge/listen_in_order";
import type { Engine } from "../store/storage";

export type PermissionStatus = "authorized" | "not_determined" | "denied" | "restricted" | "unavailable" | "unknown" | "checking";
export type PermissionName = "accessibility" | "microphone" | "speech";

const KNOWN: readonly string[] = ["authorized", "not_determined", "denied", "restricted", "unavailable"];

/** A backend answer as a status; anything unexpected is "unknown". */
export function statusOf(answer: unknown): PermissionStatus {
  return typeof answer === "string" && KNOWN.includes(answer) ? (answer as PermissionStatus) : "unknown";
}

/** Settled statuses need nothing from the user. */
export function isSettled(status: PermissionStatus): boolean {
  return status === "authorized" || status === "checking" || status === "unknown" || status === "unavailable";
}

export interface PermissionState {
  accessibility: boolean | null;
  fnMonitorActive: boolean | null;
  microphone: PermissionStatus;
  speech: PermissionStatus;
  appleSpeechAvailable: boolean | null;
  checking: boolean;
}

export interface Permissions extends PermissionState {
  pending: PermissionName[];
  pendingCount: number;
  refresh: () => Promise<void>;
  requestAccessibility: () => Promise<void>;
  requestMicrophone: () => Promise<void>;
  requestSpeech: () => Promise<void>;
}

export function pendingOf(state: PermissionState, engine: Engine): PermissionName[] {
  if (state.checking) return [];
  const pending: PermissionName[] = [];
  if (state.accessibility === false) pending.push("accessibility");
  if (!isSettled(state.microphone)) pending.push("microphone");
  if (engine === "apple" && !isSettled(state.speech)) pending.push("speech");
  return pending;
}

function needsUser(state: PermissionState, engine: Engine): boolean {
  return state.accessibility === false || !isSettled(state.microphone) || (engine === "apple" && !isSettled(state.speech));
}

export const FAST_DELAY_MS = 200;
export const NEEDS_USER_DELAY_MS = 500;
export const SETTLED_DELAY_MS = 5000;
export const FOCUS_FAST_MS = 8000;
export const REQUEST_FAST_MS = 60000;

function initialState(engine: Engine): PermissionState {
  const apple = engine === "apple";
  return {
    accessibility: null,
    fnMonitorActive: null,
    microphone: "checking",
    speech: apple ? "checking" : "unavailable",
    appleSpeechAvailable: apple ? null : false,
    checking: true,
  };
}

const asTrue = (answer: unknown) => answer === true;

export function usePermissions(engine: Engine, language: string): Permissions {
  const [state, setState] = useState<PermissionState>(() => initialState(engine));
  // The refresh works on what is current when each answer arrives, not when it started.
  const current = useRef(state);
  const inputs = useRef({ engine, language });
  inputs.current = { engine, language };
  const refreshNumber = useRef(0);
  const fastUntil = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const alive = useRef(true);

  // A poll that finds what the last one found changes nothing: the window, hidden or not, is
  // not drawn again for it.
  const store = useCallback((patch: Partial<PermissionState>) => {
    const before = current.current;
    if ((Object.keys(patch) as (keyof PermissionState)[]).every((key) => before[key] === patch[key])) return;
    current.current = { ...before, ...patch };
    setState(current.current);
  }, []);

  const refresh = useCallback(async (): Promise<void> => {
    const number = ++refreshNumber.current;
    const stale = () => number !== refreshNumber.current || !alive.current;
    try {
      const [accessibility, fnMonitorActive, microphone] = await Promise.all([
        invoke("check_accessibility", { prompt: false }).then(asTrue, () => false),
        invoke("is_fn_monitor_active").then(asTrue, () => false),
        invoke("check_mic_permission").then(statusOf, (): PermissionStatus => "unknown"),
      ]);
      if (stale()) return;
      store({ accessibility, fnMonitorActive, microphone });
      if (accessibility && !fnMonitorActive) invoke("restart_fn_monitor").catch(() => {});
      const { engine: engineNow, language: languageNow } = inputs.current;
      if (engineNow === "apple") {
        const speech = await invoke("apple_speech_authorization_status").then(statusOf, (): PermissionStatus => "unknown");
        if (stale()) return;
        store({ speech });
        if (speech === "authorized") {
          const available = await invoke("apple_speech_is_available", { locale: languageNow }).then(asTrue, () => false);
          if (stale()) return;
          store({ appleSpeechAvailable: available });
        } else {
          store({ appleSpeechAvailable: false });
        }
      } else {
        store({ speech: "unavailable", appleSpeechAvailable: false });
      }
      store({ checking: false });
    } catch (error) {
      console.error("Permission status refresh error:", error);
    }
    if (stale()) return;
    // One chain of polls: whichever refresh ends last arms the next one.
    clearTimeout(timer.current);
    const delay =
      Date.now() < fastUntil.current
        ? FAST_DELAY_MS
        : needsUser(current.current, inputs.current.engine)
          ? NEEDS_USER_DELAY_MS
          : SETTLED_DELAY_MS;
    timer.current = setTimeout(() => void refresh(), delay);
  }, [store]);

  // The loop starts with the hook and again whenever the engine or the language changes.
  const firstRun = useRef(true);
  useEffect(() => {
    alive.current = true;
    if (!firstRun.current) {
      const apple = engine === "apple";
      store({ checking: true, speech: apple ? "checking" : "unavailable", appleSpeechAvailable: apple ? null : false });
    }
    firstRun.current = false;
    clearTimeout(timer.current);
    void refresh();
    return () => {
      clearTimeout(timer.current);
      refreshNumber.current++;
    };
  }, [engine, language, refresh, store]);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const fastFor = useCallback((ms: number) => {
    fastUntil.current = Date.now() + ms;
  }, []);

  // Coming back to the window is when a changed access is most likely.
  useEffect(() => {
    const onReturn = () => {
      fastFor(FOCUS_FAST_MS);
      void refresh();
    };
    const onVisibility = () => {
      if (document.visibilityState === "visible") onReturn();
    };
    window.addEventListener("focus", onReturn);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("focus", onReturn);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [fastFor, refresh]);

  // What the backend just met (no tap, a failed recording) may be a lost access.
  // Registered after the main window's own listeners have taken their turn, so theirs keep
  // their order.
  useEffect(() => {
    let stop: (() => void) | null = null;
    const start = setTimeout(() => {
      stop = listenInOrder(
        listen,
        [
          ["accessibility-denied", () => void refresh()],
          ["recording-error", () => void refresh()],
        ],
        () => {},
      );
    }, 0);
    return () => {
      clearTimeout(start);
      stop?.();
    };
  }, [refresh]);

  const requestAccessibility = useCallback(async () => {
    fastFor(REQUEST_FAST_MS);
    await invoke("open_accessibility_settings").catch(() => {});
    fastFor(REQUEST_FAST_MS);
    await refresh();
  }, [fastFor, refresh]);

  const request = useCallback(
    async (check: CommandName, open: CommandName, ask: CommandName, now: () => PermissionStatus) => {
      fastFor(REQUEST_FAST_MS);
      const status = await invoke(check).then(statusOf, now);
      await invoke(status === "denied" || status === "restricted" ? open : ask).catch(() => {});
      fastFor(REQUEST_FAST_MS);
      await refresh();
    },
    [fastFor, refresh],
  );
  const requestMicrophone = useCallback(
    () => request("check_mic_permission", "open_mic_settings", "request_mic_permission", () => current.current.microphone),
    [request],
  );
  const requestSpeech = useCallback(
    () =>
      request(
        "apple_speech_authorization_status",
        "open_speech_settings",
        "apple_speech_request_permission",
        () => current.current.speech,
      ),
    [request],
  );

  const pending = pendingOf(state, engine);
  return {
    ...state,
    pending,
    pendingCount: pending.length,
    refresh,
    requestAccessibility,
    requestMicrophone,
    requestSpeech,
  };
}
