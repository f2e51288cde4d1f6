// The indicator window's root view: follows the dictation through the backend's events and its
// script call, and the user's style, visibility, theme and language through the shared storage.
// It writes no setting (apart from the visibility migration) and invokes only frontend_log.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { invoke, listen, type Unlisten } from "../bridge/bridge";
import type { EventName } from "../bridge/commands";
import { applyDocumentLanguage, getStrings, isLanguageCode, type LanguageCode } from "../i18n/languages";
import { PillIndicator, type PillStatus } from "./pill_indicator";
import { KEYS, readLanguage, readPillStyle, readPillVisibility, storageGet, THEME_MODES } from "../store/storage";
import { applyThemeClass, type Theme } from "../ui/theme";
import { followWindowShape } from "./window_shape";

declare global {
  interface Window {
    __forceStatus?: (status: string) => void;
  }
}

const INJECTING_MS = 800;
const ERROR_MS = 2000;
const POLL_MS = 1000;
const DARK_QUERY = "(prefers-color-scheme: dark)";
const MISSING_MODEL_CODES = ["whisper_no_model", "sherpa_not_loaded", "gemma_not_loaded"];
const CODE = /^[a-z][a-z0-9_]*$/;

function pillLog(text: string): void {
  invoke("frontend_log", { msg: `[PILL] ${text}` }).catch(() => {});
}

/** A coded error names its code before a bar; an uncoded one is read for the word "model". */
export function concernsMissingModel(text: string): boolean {
  const bar = text.indexOf("|");
  if (bar > 0 && CODE.test(text.slice(0, bar))) return MISSING_MODEL_CODES.includes(text.slice(0, bar));
  return text.toLowerCase().includes("model");
}

const systemPrefersDark = () => typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches;
/** "system", a missing value and any value that is no theme follow the system's colour scheme. */
const followsSystem = (stored: string | null) =>
  stored === null || stored === "system" || !(THEME_MODES as readonly string[]).includes(stored);
const themeOf = (stored: string | null): Theme =>
  followsSystem(stored) ? (systemPrefersDark() ? "dark" : "light") : (stored as Theme);
const languageOf = (value: string | null): LanguageCode => (isLanguageCode(value) ? value : "en");

export function PillApp() {
  const [status, setStatusState] = useState<PillStatus>("idle");
  const [label, setLabel] = useState("");
  const [style, setStyle] = useState(readPillStyle);
  // The visibility migration runs when the pill first renders, as it does for the main window.
  const [visibility, setVisibility] = useState<string>(readPillVisibility);
  const [theme, setTheme] = useState<Theme>(() => themeOf(storageGet(KEYS.themeMode)));
  const [language, setLanguage] = useState<LanguageCode>(readLanguage);
  const root = useRef<HTMLDivElement>(null);

  // Handlers registered once read the current values through refs.
  const current = useRef({ status, style, visibility, theme, language });
  current.current = { status, style, visibility, theme, language };
  // Every status change takes a new number; a timer acts only when none happened since it was
  // armed, so an old "injecting" or "error" timer never ends a dictation that began after it.
  const generation = useRef(0);
  const setStatus = (next: PillStatus) => {
    generation.current += 1;
    current.current.status = next;
    setStatusState(next);
  };
  const toIdleAfter = (ms: number) => {
    const armed = generation.current;
    setTimeout(() => {
      if (generation.current !== armed || current.current.status === "recording") return;
      setStatus("idle");
      setLabel("");
    }, ms);
  };

  useLayoutEffect(() => applyThemeClass(theme), [theme]);
  useLayoutEffect(() => applyDocumentLanguage(language), [language]);

  // The backend's script call, right after a recording starts.
  useEffect(() => {
    window.__forceStatus = (next: string) => {
      pillLog(`__forceStatus called: ${next}`);
      setStatus(next as PillStatus);
      if (next === "recording") setLabel("");
    };
    return () => {
      delete window.__forceStatus;
    };
  }, []);

  useEffect(() => {
    pillLog(`PillApp mounted, style=${current.current.style}`);
    const strings = () => getStrings(current.current.language).pill;
    const handlers: [EventName, (payload: unknown) => void][] = [
      [
        "recording-started",
        () => {
          pillLog("event: recording-started → status=recording");
          setStatus("recording");
          setLabel("");
        },
      ],
      ["live-transcript", (text) => setLabel(typeof text === "string" ? text : "")],
      [
        "recording-stopped",
        () => {
          pillLog("event: recording-stopped → status=transcribing");
          setStatus("transcribing");
        },
      ],
      [
        "dictation-complete",
        (payload) => {
          const text = typeof payload === "string" ? payload : "";
          pillLog(`event: dictation-complete (${text.length} chars)`);
          // A new recording began before the last transcript arrived.
          if (current.current.status === "recording") return;
          if (text) setLabel(text);
          setStatus("injecting");
          toIdleAfter(INJECTING_MS);
        },
      ],
      [
        "recording-error",
        (payload) => {
          const text = typeof payload === "string" ? payload : String(payload ?? "");
          pillLog(`event: recording-error: ${text}`);
          setStatus("error");
          setLabel(concernsMissingModel(text) ? strings().noModel : strings().error);
          toIdleAfter(ERROR_MS);
        },
      ],
      [
        "transcription-backgrounded",
        () => {
          pillLog("event: transcription-backgrounded → dismissing pill");
          setStatus("idle");
          setLabel("");
        },
      ],
    ];
    let torn = false;
    const unlisten: Unlisten[] = [];
    (async () => {
      for (const [event, handle] of handlers) {
        const off = await listen(event, (e) => handle(e.payload));
        if (torn) off();
        else unlisten.push(off);
      }
    })().catch((error) => pillLog(`listener registration failed: ${error}`));
    return () => {
      torn = true;
      for (const off of unlisten) off();
    };
  }, []);

  // The main window's changes: told by storage notifications, and checked every second in case
  // one was missed (a value written by this page itself never notifies it).
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === KEYS.pillStyle && e.newValue) setStyle(e.newValue);
      else if (e.key === KEYS.pillVisibility && e.newValue) setVisibility(e.newValue);
      else if (e.key === KEYS.themeMode) setTheme(themeOf(e.newValue));
      else if (e.key === KEYS.language) setLanguage(languageOf(e.newValue));
    };
    const poll = setInterval(() => {
      const now = current.current;
      const storedStyle = storageGet(KEYS.pillStyle);
      if (storedStyle && storedStyle !== now.style) setStyle(storedStyle);
      const storedVisibility = storageGet(KEYS.pillVisibility);
      if (storedVisibility && storedVisibility !== now.visibility) setVisibility(storedVisibility);
      const storedLanguage = readLanguage();
      if (storedLanguage !== now.language) setLanguage(storedLanguage);
      const storedTheme = storageGet(KEYS.themeMode);
      if (storedTheme) {
        const resolved = themeOf(storedTheme);
        if (resolved !== now.theme) setTheme(resolved);
      }
    }, POLL_MS);
    const query = typeof matchMedia === "function" ? matchMedia(DARK_QUERY) : null;
    const onScheme = () => {
      if (followsSystem(storageGet(KEYS.themeMode))) setTheme(query!.matches ? "dark" : "light");
    };
    window.addEventListener("storage", onStorage);
    query?.addEventListener("change", onScheme);
    return () => {
      window.removeEventListener("storage", onStorage);
      query?.removeEventListener("change", onScheme);
      clearInterval(poll);
    };
  }, []);

  // Unblended (no compositing manager), the indicator draws in colours that need no blending.
  const [unblended, setUnblended] = useState(false);
  useEffect(() => (root.current ? followWindowShape(root.current, (blended) => setUnblended(!blended)) : undefined), []);

  const shown = style !== "off" && (status !== "idle" || visibility === "always");
  return (
    <div class={unblended ? "pill-root unblended" : "pill-root"} ref={root}>
      {shown && <PillIndicator style={style} status={status} label={label} strings={getStrings(language).pill} />}
    </div>
  );
}
