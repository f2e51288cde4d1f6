// The main window's root view: owns the settings, the history and the dictation status, keeps
// storage and the backend in step with them, listens to the backend's events and shows toasts.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { AnalyticsView } from "./analytics/analytics_view";
import { errorText, getVersion, invoke, listen } from "../bridge/bridge";
import type { EventName } from "../bridge/commands";
import { DictionaryView } from "./dictionary/dictionary_view";
import {
  buildFormattingPrompt,
  cleanTranscript,
  countTermUsage,
  decideAddTerm,
  parseBackendError,
  trayModelLabel,
  trayWordsPerMinute,
} from "./dictation_text";
import { HomeView } from "./home/home_view";
import { RecordingStarts } from "./recording_starts";
import { listenInOrder } from "../bridge/listen_in_order";
import { usePermissions } from "./permissions";
import { applyDocumentLanguage, getStrings, interpolate } from "../i18n/languages";
import type { SettingsViewProps } from "../settings/settings_props";
import { SettingsView } from "../settings/settings_view";
import { Sidebar } from "./sidebar";
import {
  MAX_TRANSCRIPTS,
  persistHistory,
  readSettings,
  readTranscripts,
  storedWordTotal,
  takeReturningInstall,
  writeSettings,
  type EngineMode,
  type StoredSettings,
  type TranscriptRecord,
} from "../store/storage";
import { countWords } from "../store/text";
import { useTheme } from "../ui/theme";
import { Toast, type ToastRecord } from "./toast";
import type { AdvancedOption, DictationStatus, Page, SettingsTab, ShowToast } from "./types";
import { UpdateDialog } from "./update_dialog";
import "../styles/main_window.css";

const TOAST_MS = 6000;
const IDLE_AFTER_INJECTING_MS = 800;

/** Page lines reach the backend's log; the page never waits for or fails on them. */
export function logToBackend(msg: string): void {
  invoke("frontend_log", { msg }).catch(() => {});
}

export function advancedOptionOf(s: Pick<StoredSettings, "endToEndEnabled" | "formattingEnabled">): AdvancedOption {
  if (s.endToEndEnabled) return "e2e";
  return s.formattingEnabled ? "stt-formatting" : "stt";
}

export function MainApp() {
  const [settings, setSettings] = useState<StoredSettings>(readSettings);
  const [history, setHistory] = useState<TranscriptRecord[]>(readTranscripts);
  const [totalWords, setTotalWords] = useState(storedWordTotal);
  const [returningInstall] = useState(takeReturningInstall);
  const [version, setVersion] = useState("0.1.0");
  const [page, setPage] = useState<Page>("home");
  const [settingsTab, setSettingsTab] = useState<SettingsTab>("general");
  const [status, setStatusState] = useState<DictationStatus>("idle");
  const [selectedMicrophone, setSelectedMicrophone] = useState<string | null>(null);
  const [muteSpeakers, setMuteSpeakers] = useState(false);
  const [toast, setToast] = useState<(ToastRecord & { shownAt: number }) | null>(null);
  const theme = useTheme();
  const strings = useMemo(() => getStrings(settings.language), [settings.language]);

  // Event handlers and timers read the values current when they run, not when they were made.
  const stringsRef = useRef(strings);
  stringsRef.current = strings;
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  // Every status change gets a generation, so a timer armed for one change never undoes a later one.
  const statusRef = useRef({ value: "idle" as DictationStatus, generation: 0 });
  const [starts] = useState(() => new RecordingStarts());
  const idleTimers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const setStatus = useCallback((value: DictationStatus) => {
    statusRef.current = { value, generation: statusRef.current.generation + 1 };
    setStatusState(value);
  }, []);

  /** "injecting" now, "idle" after 800 ms unless the status changed in between. */
  const injectThenIdle = useCallback(() => {
    setStatus("injecting");
    const armed = statusRef.current.generation;
    const timer = setTimeout(() => {
      idleTimers.current.delete(timer);
      if (statusRef.current.generation === armed) setStatus("idle");
    }, IDLE_AFTER_INJECTING_MS);
    idleTimers.current.add(timer);
  }, [setStatus]);
  useEffect(() => () => idleTimers.current.forEach(clearTimeout), []);
  /** The status a dictation's end leaves: while a later recording runs, that recording is shown. */
  const afterDictation = useCallback(
    (next: () => void) => (starts.recording ? setStatus("recording") : next()),
    [setStatus, starts],
  );

  const showToast = useCallback<ShowToast>((message, type = "error", title) => {
    setToast({ message, type, title, shownAt: Date.now() });
  }, []);
  // Each toast, also one that replaces another, gets its full time, counted from its first paint.
  useLayoutEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  const update = useCallback((patch: Partial<StoredSettings>) => setSettings((s) => ({ ...s, ...patch })), []);

  const addTranscript = useCallback((text: string, durationMs: number) => {
    invoke("set_last_transcription", { text }).catch((e) => logToBackend(`set_last_transcription error: ${errorText(e)}`));
    const now = new Date();
    const record: TranscriptRecord = { id: String(now.getTime()), text, timestamp: now, durationMs };
    setHistory((h) => [record, ...h].slice(0, MAX_TRANSCRIPTS));
    setTotalWords((n) => n + countWords(text));
  }, []);

  // ---- Storage --------------------------------------------------------------------------------
  useEffect(() => writeSettings(settings), [settings]);
  useEffect(() => {
    const kept = persistHistory(history);
    if (kept !== history) setHistory(kept);
  }, [history]);
  // Before the first paint, so a right-to-left language never shows mirrored late.
  useLayoutEffect(() => applyDocumentLanguage(settings.language), [settings.language]);

  // ---- Pushes: once after the first render, then each when one of its own inputs changes ------
  useEffect(() => {
    let live = true;
    invoke("get_selected_microphone").then(
      (name) => live && setSelectedMicrophone(name ?? null),
      (e) => logToBackend(`get_selected_microphone error: ${errorText(e)}`),
    );
    invoke("get_mute_system_audio_during_recording").then(
      (enabled) => live && setMuteSpeakers(Boolean(enabled)),
      (e) => logToBackend(`get_mute_system_audio_during_recording error: ${errorText(e)}`),
    );
    getVersion().then(
      (v) => live && setVersion(v),
      (e) => logToBackend(`getVersion error: ${errorText(e)}`),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    invoke("set_pill_position_type", { positionType: settings.pillPosition }).catch((e) =>
      logToBackend(`set_pill_position_type error: ${errorText(e)}`),
    );
  }, [settings.pillPosition]);

  useEffect(() => {
    invoke("prime_pill_window").catch((e) => logToBackend(`prime_pill_window error: ${errorText(e)}`));
  }, [settings.pillStyle, settings.pillPosition, settings.pillVisibility]);

  useEffect(() => {
    invoke("set_hotkey", { hotkey: settings.hotkey }).catch((e) => logToBackend(`set_hotkey error: ${errorText(e)}`));
  }, [settings.hotkey]);

  const { endToEndEnabled, lastSelectedEndToEndModelId, lastSelectedSTTModelId, engine } = settings;
  // The backend refuses once to load at start a model whose load ended the last run; its row says so.
  const [notLoadedAtStart, setNotLoadedAtStart] = useState<Record<string, string>>({});
  const noteRefusal = useCallback((id: string, e: unknown) => {
    const text = errorText(e);
    if (text.startsWith("model_load_interrupted|"))
      setNotLoadedAtStart((m) => ({ ...m, [id]: parseBackendError(text, stringsRef.current.backendErrors) }));
  }, []);
  const onModelUsed = useCallback((id: string) => {
    setNotLoadedAtStart((m) => {
      if (!(id in m)) return m;
      const next = { ...m };
      delete next[id];
      return next;
    });
  }, []);
  useEffect(() => {
    if (endToEndEnabled) {
      const id = lastSelectedEndToEndModelId;
      invoke("select_model", { id, automatic: true }).catch((e) => {
        noteRefusal(id, e);
        logToBackend(`Failed to select End-to-End model ${id}: ${errorText(e)}`);
        showToast(parseBackendError(e, stringsRef.current.backendErrors), "error");
      });
    } else if (engine === "whisper") {
      const id = lastSelectedSTTModelId;
      invoke("select_model", { id, automatic: true }).catch((e) => {
        noteRefusal(id, e);
        logToBackend(`Failed to select STT model ${id}: ${errorText(e)}`);
      });
    } else {
      // The system recogniser's id releases whichever local speech model is resident.
      invoke("select_model", { id: "stt-whisperkit" }).catch((e) =>
        logToBackend(`Failed to release the resident local speech model: ${errorText(e)}`),
      );
    }
  }, [endToEndEnabled, lastSelectedEndToEndModelId, lastSelectedSTTModelId, engine, showToast, noteRefusal]);

  const effectiveFormatting = settings.formattingEnabled && !settings.endToEndEnabled;
  const cleanupGeneration = useRef(0);
  useEffect(() => {
    const generation = ++cleanupGeneration.current;
    if (!effectiveFormatting) {
      invoke("unload_formatting_model").catch((e) =>
        logToBackend(`Failed to release the resident formatting model: ${errorText(e)}`),
      );
    } else if (settings.engineMode === "apple") {
      invoke("activate_apple_formatting").catch((e) =>
        logToBackend(`Failed to enable Apple built-in formatting: ${errorText(e)}`),
      );
    } else {
      invoke("get_active_formatting_model").then(
        (id) => {
          // A later change of the cleanup choice has sent its own push; this one would undo it.
          if (generation !== cleanupGeneration.current) return;
          invoke("select_formatting_model", { id }).catch((e) =>
            logToBackend(
              `Auto-load formatting model failed: ${errorText(e)} — keeping formatting preference enabled; output will stay raw until a local formatting model is available`,
            ),
          );
        },
        (e) => logToBackend(`get_active_formatting_model error: ${errorText(e)}`),
      );
    }
  }, [effectiveFormatting, settings.engineMode]);

  const { language, dictionary, formattingPrompt } = settings;
  useEffect(() => {
    const args = {
      engine: endToEndEnabled ? "whisper" : engine,
      language,
      keywords: dictionary,
      formattingEnabled: effectiveFormatting,
      formattingPrompt: effectiveFormatting ? buildFormattingPrompt(formattingPrompt, dictionary) : "",
    };
    logToBackend(
      `set_stt_config: engine=${args.engine} language=${args.language} keywords=${args.keywords.length} ` +
        `formatting=${args.formattingEnabled} prompt=${[...args.formattingPrompt].length} chars`,
    );
    invoke("set_stt_config", args).catch((e) => logToBackend(`set_stt_config error: ${errorText(e)}`));
  }, [language, dictionary, engine, settings.formattingEnabled, formattingPrompt, endToEndEnabled]);

  useEffect(() => {
    invoke("update_tray_info", {
      modelLabel: trayModelLabel(engine, settings.formattingEnabled, endToEndEnabled),
      wpm: trayWordsPerMinute(history),
      dictations: history.length,
      words: totalWords,
    }).catch(() => {});
  }, [history, engine, totalWords, settings.formattingEnabled, endToEndEnabled]);

  // ---- Backend events, registered one after another in this order ----------------------------
  useEffect(() => {
    const handlers: [EventName, (payload: unknown) => void][] = [
      [
        "recording-started",
        () => {
          logToBackend("event: recording-started");
          starts.started(Date.now());
          setStatus("recording");
        },
      ],
      [
        "recording-stopped",
        () => {
          logToBackend("event: recording-stopped");
          starts.stopped();
          setStatus("transcribing");
        },
      ],
      [
        "dictation-complete",
        (payload) => {
          const text = cleanTranscript(typeof payload === "string" ? payload : "");
          const duration = starts.completed(Date.now());
          logToBackend(`event: dictation-complete (${[...text].length} chars, ${duration}ms)`);
          if (text) addTranscript(text, duration);
          afterDictation(injectThenIdle);
        },
      ],
      [
        "recording-error",
        (payload) => {
          const text = String(payload);
          logToBackend(`event: recording-error: ${text}`);
          starts.failed();
          afterDictation(() => setStatus("idle"));
          const s = stringsRef.current;
          showToast(parseBackendError(text, s.backendErrors), "error", s.toast.recordingError);
        },
      ],
      [
        "injection-error",
        (payload) => {
          logToBackend(`event: injection-error: ${String(payload)}`);
          const s = stringsRef.current;
          showToast(s.toast.injectionFailedBody, "error", s.toast.injectionFailedTitle);
        },
      ],
      [
        "transcription-backgrounded",
        () => {
          logToBackend("event: transcription-backgrounded — pill dismissed, processing continues");
          afterDictation(() => setStatus("transcribing"));
        },
      ],
      [
        "selected-microphone-changed",
        (payload) => {
          logToBackend(`event: selected-microphone-changed: ${payload}`);
          setSelectedMicrophone(typeof payload === "string" ? payload : null);
        },
      ],
    ];
    return listenInOrder(listen, handlers, logToBackend);
  }, [addTranscript, afterDictation, injectThenIdle, setStatus, showToast, starts]);
  // After the window's own listeners, which keep their order; its polls are not pushes.
  const permissions = usePermissions(settings.engine, settings.language);

  // ---- Callbacks for the pages ----------------------------------------------------------------
  const testRecording = useCallback(async () => {
    if (statusRef.current.value !== "idle") return;
    const start = starts.started(Date.now());
    try {
      await invoke("start_dictation");
      setStatus("recording");
    } catch (e) {
      starts.discard(start);
      logToBackend(`test start error: ${errorText(e)}`);
      const s = stringsRef.current;
      showToast(parseBackendError(e, s.backendErrors), "error", s.toast.recordingError);
    }
  }, [setStatus, showToast, starts]);

  const stopTest = useCallback(async () => {
    if (statusRef.current.value !== "recording") return;
    setStatus("transcribing");
    // The command stops whichever recording runs, also one the hotkey started.
    const duration = starts.stopRunning(Date.now());
    try {
      const answer = await invoke("stop_dictation");
      const text = cleanTranscript(typeof answer === "string" ? answer : "");
      if (text) addTranscript(text, duration);
      afterDictation(injectThenIdle);
    } catch (e) {
      logToBackend(`test stop error: ${errorText(e)}`);
      afterDictation(() => setStatus("idle"));
      showToast(parseBackendError(e, stringsRef.current.backendErrors), "error");
    }
  }, [addTranscript, afterDictation, injectThenIdle, setStatus, showToast, starts]);

  const addTerm = useCallback(
    (text: string) => {
      const outcome = decideAddTerm(settingsRef.current.dictionary, text);
      const s = stringsRef.current;
      if (outcome.kind === "added") {
        update({ dictionary: outcome.vocabulary });
      } else if (outcome.kind === "duplicate") {
        const message =
          outcome.existing === text ? s.toast.duplicateTermThis : interpolate(s.toast.duplicateTermNamed, { word: outcome.existing });
        showToast(message, "info", s.toast.duplicateTermTitle);
      } else {
        showToast(s.toast.limitReachedBody, "error", s.toast.limitReachedTitle);
      }
    },
    [showToast, update],
  );

  const removeTerm = useCallback(
    (text: string) => setSettings((s) => ({ ...s, dictionary: s.dictionary.filter((term) => term !== text) })),
    [],
  );

  const changeMicrophone = useCallback(
    (name: string | null) => {
      setSelectedMicrophone(name);
      invoke("set_selected_microphone", { name }).catch((e) => {
        logToBackend(`set_selected_microphone error: ${errorText(e)}`);
        showToast(stringsRef.current.settings.failedSelectMicrophone, "error");
      });
    },
    [showToast],
  );

  const muteRef = useRef(muteSpeakers);
  muteRef.current = muteSpeakers;
  const changeMute = useCallback(
    (enabled: boolean) => {
      const previous = muteRef.current;
      setMuteSpeakers(enabled);
      invoke("set_mute_system_audio_during_recording", { enabled }).catch((e) => {
        logToBackend(`set_mute_system_audio_during_recording error: ${errorText(e)}`);
        setMuteSpeakers(previous);
        showToast(parseBackendError(e, stringsRef.current.backendErrors), "error");
      });
    },
    [showToast],
  );

  const changeAdvancedOption = useCallback(
    (option: AdvancedOption) => {
      if (option === "stt") update({ engine: "whisper", endToEndEnabled: false, formattingEnabled: false });
      else if (option === "stt-formatting") update({ engine: "whisper", endToEndEnabled: false, formattingEnabled: true });
      else update({ endToEndEnabled: true, formattingEnabled: false, engine: "whisper" });
    },
    [update],
  );

  const changeEngineMode = useCallback(
    (mode: EngineMode) => {
      if (mode === "apple") {
        update({ engineMode: "apple", engine: "apple", endToEndEnabled: false });
        return;
      }
      update({ engineMode: "advanced" });
      changeAdvancedOption(advancedOptionOf(settingsRef.current));
    },
    [changeAdvancedOption, update],
  );

  const openPendingPermissions = useCallback(() => {
    setSettingsTab("permissions");
    setPage("settings");
  }, []);

  // Counted over the whole history, so only while the dictionary page shows the counts.
  const onDictionary = page === "dictionary";
  const wordUsage = useMemo(
    () => (onDictionary ? countTermUsage(settings.dictionary, history) : new Map<string, number>()),
    [onDictionary, settings.dictionary, history],
  );
  const pendingPermissions = permissions.pending.map((name) => (name === "speech" ? "speechRecognition" : name));

  const settingsProps: SettingsViewProps = {
    strings,
    language: settings.language,
    settings,
    tab: settingsTab,
    onTabChange: setSettingsTab,
    status,
    advancedOption: advancedOptionOf(settings),
    selectedMicrophone,
    muteSpeakers,
    pendingPermissions,
    permissions,
    appleSpeechAvailable: permissions.appleSpeechAvailable,
    version,
    returningInstall,
    theme,
    onHotkeyChange: (hotkey) => update({ hotkey }),
    onLanguageChange: (code) => update({ language: code }),
    onEngineChange: (value) => update({ engine: value }),
    onPillStyleChange: (pillStyle) => update({ pillStyle }),
    onPillPositionChange: (pillPosition) => update({ pillPosition }),
    onPillVisibilityChange: (pillVisibility) => update({ pillVisibility }),
    onFormattingEnabledChange: (formattingEnabled) => update({ formattingEnabled }),
    onFormattingPromptChange: (formattingPrompt) => update({ formattingPrompt }),
    onEndToEndEnabledChange: (value) => update({ endToEndEnabled: value }),
    onSttModelChange: (id) => update({ lastSelectedSTTModelId: id }),
    onEndToEndModelChange: (id) => update({ lastSelectedEndToEndModelId: id }),
    onEngineModeChange: changeEngineMode,
    onAdvancedOptionChange: changeAdvancedOption,
    onMicrophoneChange: changeMicrophone,
    onMuteChange: changeMute,
    onOpenPendingPermissions: openPendingPermissions,
    onToast: showToast,
    notLoadedAtStart,
    onModelUsed,
  };

  let content;
  if (page === "analytics") {
    content = <AnalyticsView history={history} totalWords={totalWords} strings={strings.analytics} locale={settings.language} />;
  } else if (page === "dictionary") {
    content = (
      <DictionaryView
        strings={strings.dictionary}
        vocabulary={settings.dictionary}
        usage={wordUsage}
        onAdd={addTerm}
        onRemove={removeTerm}
      />
    );
  } else if (page === "settings") {
    content = <SettingsView {...settingsProps} />;
  } else {
    content = (
      <HomeView
        status={status}
        locale={settings.language}
        history={history}
        totalWords={totalWords}
        hotkey={settings.hotkey}
        strings={strings.home}
        returningInstall={returningInstall}
        onTest={testRecording}
        onStop={stopTest}
      />
    );
  }

  return (
    <div class="main-window">
      <Sidebar
        strings={strings}
        page={page}
        status={status}
        version={version}
        pendingPermissions={pendingPermissions}
        onNavigate={setPage}
        onOpenPendingPermissions={openPendingPermissions}
      />
      <div class="page-column">{content}</div>
      <UpdateDialog currentVersion={version} language={settings.language} installAllowed={status === "idle"} onToast={showToast} />
      {toast && (
        <Toast
          key={toast.shownAt}
          toast={toast}
          strings={strings}
          showOpenSettings={toast.type === "error" && page !== "settings" && page !== "dictionary"}
          onClose={() => setToast(null)}
          onOpenSettings={() => {
            setToast(null);
            setPage("settings");
          }}
        />
      )}
    </div>
  );
}
