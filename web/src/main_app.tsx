// The main window's root view: owns the settings and the history, and keeps storage in step
// with them from the first render on.
import { useEffect, useLayoutEffect, useMemo, useState } from "preact/hooks";
import { getVersion, invoke } from "./bridge";
import { applyDocumentLanguage, getStrings } from "./i18n/languages";
import {
  persistHistory,
  readSettings,
  readTranscripts,
  storedWordTotal,
  takeReturningInstall,
  writeSettings,
  type StoredSettings,
  type TranscriptRecord,
} from "./storage";
import { useTheme } from "./theme";

/** Page lines reach the backend's log; the page never waits for or fails on them. */
export function logToBackend(msg: string): void {
  invoke("frontend_log", { msg }).catch(() => {});
}

export function MainApp() {
  const [settings] = useState<StoredSettings>(readSettings);
  const [history, setHistory] = useState<TranscriptRecord[]>(readTranscripts);
  const [totalWords] = useState(storedWordTotal);
  const [returningInstall] = useState(takeReturningInstall);
  const [version, setVersion] = useState("0.1.0");
  useTheme();
  const strings = useMemo(() => getStrings(settings.language), [settings.language]);

  useEffect(() => writeSettings(settings), [settings]);
  useEffect(() => {
    const kept = persistHistory(history);
    if (kept !== history) setHistory(kept);
  }, [history]);
  // Before the first paint, so a right-to-left language never shows mirrored late.
  useLayoutEffect(() => applyDocumentLanguage(settings.language), [settings.language]);
  useEffect(() => {
    let live = true;
    getVersion().then(
      (v) => live && setVersion(v),
      (error) => logToBackend(`getVersion error: ${error}`),
    );
    return () => {
      live = false;
    };
  }, []);

  const number = new Intl.NumberFormat(settings.language);
  const [before, after] = strings.settings.holdShortcut.split("{hotkey}");
  return (
    <div class="main-window">
      <aside class="sidebar">
        <div class="brand">
          <span class="brand-first">Vox</span>
          <span class="brand-rest">trel</span>
        </div>
        <div class="sidebar-gap" />
        <footer class="sidebar-version">v{version}</footer>
      </aside>
      <main class="page">
        <h1 class="page-title">{returningInstall ? strings.home.welcome : strings.home.welcomeFirstRun}</h1>
        <p class="page-intro">{strings.home.intro}</p>
        <section class="card card-highlight">
          <p class="stat-line">
            <strong class="stat-count">{number.format(history.length)}</strong> {strings.home.dictations}
            <span class="stat-sep" aria-hidden="true">·</span>
            <strong class="stat-count">{number.format(totalWords)}</strong> {strings.home.words}
          </p>
          <p class="hint">
            {before}
            <kbd class="keycap">{settings.hotkey}</kbd>
            {after ?? ""}
          </p>
        </section>
      </main>
    </div>
  );
}
