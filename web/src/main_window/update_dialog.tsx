// The update dialog over the main window: asks the shell's updater once whether a newer release
// is out and, unless the user postponed that version, offers to download, verify and install it.
// It never installs during a dictation, and never restarts the app while one runs: an install
// that finishes mid-dictation waits in "installed" until the status is idle again.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { type AvailableUpdate, bridge, errorText, type UpdateDownloadEvent } from "../bridge/bridge";
import { Isolated } from "../ui/bidi";
import { getUpdateTexts } from "../i18n/update_texts";
import { dismissedUpdateKey, storageGet, storageSet } from "../store/storage";
import type { ToastType } from "./toast";
import "../styles/update_dialog.css";

export const CHECK_TIMEOUT_MS = 15_000;
export const INSTALL_TIMEOUT_MS = 900_000;
export const STALL_TIMEOUT_MS = 90_000;

export type UpdatePhase = "idle" | "available" | "downloading" | "installed" | "relaunch" | "error";

export interface UpdateDialogProps {
  currentVersion: string;
  language: string;
  /** True only while the dictation status is "idle". */
  installAllowed: boolean;
  onToast: (message: string, type: ToastType, title: string) => void;
}

const FOCUSABLE =
  'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex^="-"])';

/** The filled share of the bar: downloaded / total in whole percent (at most 100), none while unknown. */
export function downloadPercent(downloaded: number, total: number | null): number | null {
  if (!total || total <= 0) return null;
  return Math.min(100, Math.round((downloaded / total) * 100));
}

export function UpdateDialog({ currentVersion, language, installAllowed, onToast }: UpdateDialogProps) {
  const texts = useMemo(() => getUpdateTexts(language), [language]);
  const [update, setUpdate] = useState<AvailableUpdate | null>(null);
  const [phase, setPhase] = useState<UpdatePhase>("idle");
  const [downloaded, setDownloaded] = useState(0);
  const [total, setTotal] = useState<number | null>(null);
  const [message, setMessage] = useState<string | null>(null);

  // Callbacks of a running download read what is current when they run.
  const textsRef = useRef(texts);
  textsRef.current = texts;
  const toastRef = useRef(onToast);
  toastRef.current = onToast;
  const attempt = useRef(0);
  const inFlight = useRef(false);
  const stalled = useRef(false);
  const stallTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const restarting = useRef(false);

  const stopStallTimer = useCallback(() => {
    if (stallTimer.current !== null) clearTimeout(stallTimer.current);
    stallTimer.current = null;
  }, []);

  // The download is not cancelled: it may still finish, and then the user relaunches by hand.
  const startStallTimer = useCallback(
    (current: number) => {
      stopStallTimer();
      stallTimer.current = setTimeout(() => {
        stallTimer.current = null;
        if (attempt.current !== current) return;
        const t = textsRef.current;
        stalled.current = true;
        setMessage(t.stalled);
        setPhase("error");
        toastRef.current(t.stalled, "error", t.updateError);
      }, STALL_TIMEOUT_MS);
    },
    [stopStallTimer],
  );

  useEffect(() => {
    const check = bridge().checkUpdate;
    if (!check) return undefined; // outside the app there is no updater to ask
    let mounted = true;
    check(CHECK_TIMEOUT_MS)
      .then((found) => {
        if (!found || !mounted || storageGet(dismissedUpdateKey(found.version)) === "true") return;
        setUpdate(found);
        setPhase("available");
      })
      .catch((error) => console.error(`Update check failed: ${errorText(error)}`));
    return () => {
      mounted = false;
      stopStallTimer();
    };
  }, [stopStallTimer]);

  const failWith = useCallback((error: unknown) => {
    const t = textsRef.current;
    const text = `${t.installFailed}: ${errorText(error)}`;
    setMessage(text);
    setPhase("error");
    toastRef.current(text, "error", t.updateError);
  }, []);

  const relaunch = useCallback(() => {
    restarting.current = true;
    bridge()
      .relaunch()
      .catch((error) => {
        restarting.current = false;
        failWith(error);
      });
  }, [failWith]);

  // An installed update restarts the app as soon as no dictation runs, and only once.
  useEffect(() => {
    if (phase === "installed" && installAllowed && !restarting.current) relaunch();
  }, [phase, installAllowed, relaunch]);

  const later = useCallback(() => {
    if (update) storageSet(dismissedUpdateKey(update.version), "true");
    attempt.current += 1; // a download still running is ignored from now on
    stopStallTimer();
    setUpdate(null);
    setPhase("idle");
  }, [update, stopStallTimer]);

  const install = useCallback(async () => {
    const t = textsRef.current;
    if (!update) return;
    if (!installAllowed) {
      setMessage(t.wait);
      setPhase("error");
      toastRef.current(t.wait, "info", t.dictationActive);
      return;
    }
    if (inFlight.current) {
      setMessage(t.stillWorking);
      toastRef.current(t.stillWorking, "info", t.label);
      return;
    }
    const current = ++attempt.current;
    stalled.current = false;
    inFlight.current = true;
    setPhase("downloading");
    setMessage(null);
    setDownloaded(0);
    setTotal(null);
    startStallTimer(current);
    const onEvent = (event: UpdateDownloadEvent) => {
      if (attempt.current !== current) return;
      if (event.event === "Started") {
        setTotal(event.data.contentLength ?? null);
        setDownloaded(0);
        startStallTimer(current);
      } else if (event.event === "Progress") {
        const chunk = event.data.chunkLength ?? 0;
        setDownloaded((d) => d + chunk);
        startStallTimer(current);
      } else {
        stopStallTimer();
      }
    };
    try {
      await update.downloadAndInstall(onEvent, INSTALL_TIMEOUT_MS);
    } catch (error) {
      inFlight.current = false;
      if (attempt.current !== current || stalled.current) return;
      stopStallTimer();
      failWith(error);
      return;
    }
    inFlight.current = false;
    if (attempt.current !== current) return;
    stopStallTimer();
    if (stalled.current) {
      setMessage(null);
      setPhase("relaunch");
      return;
    }
    setPhase("installed");
  }, [update, installAllowed, startStallTimer, stopStallTimer, failWith]);

  const open = update !== null && phase !== "idle";
  const busy = phase === "downloading" || phase === "installed";
  const dialogRef = useRef<HTMLDivElement>(null);

  // Focus goes into the dialog when it opens and back where it was when it closes.
  useLayoutEffect(() => {
    if (!open) return undefined;
    const before = document.activeElement as HTMLElement | null;
    const dialog = dialogRef.current;
    const first = dialog?.querySelector<HTMLElement>("button:not([disabled])");
    (first ?? dialog)?.focus();
    return () => {
      if (before && document.contains(before)) before.focus();
    };
  }, [open]);

  useEffect(() => {
    if (!open) return undefined;
    const onKey = (e: KeyboardEvent) => {
      const dialog = dialogRef.current;
      if (!dialog) return;
      if (e.key === "Escape") {
        if (!busy) {
          e.preventDefault();
          later();
        }
        return;
      }
      if (e.key !== "Tab") return;
      const items = [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)];
      if (items.length === 0) {
        e.preventDefault();
        dialog.focus();
        return;
      }
      const active = document.activeElement as HTMLElement | null;
      const inside = active !== null && dialog.contains(active) && active !== dialog;
      const first = items[0];
      const last = items[items.length - 1];
      if (e.shiftKey && (!inside || active === first)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (!inside || active === last)) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open, busy, later]);

  if (!open || !update) return null;

  const percent = downloadPercent(downloaded, total);
  const notes = update.body.trim();
  const primaryLabel = phase === "relaunch" ? texts.relaunchNow : phase === "error" ? texts.retry : texts.install;
  // A restart during a dictation would end it, so "Relaunch now" waits for idle like Install.
  const primaryBlocked = !installAllowed;
  const primaryDisabled = busy || primaryBlocked;

  return (
    <div class="update-backdrop">
      <div
        class="update-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="update-dialog-heading"
        tabIndex={-1}
        ref={dialogRef}
      >
        <div class="update-icon" aria-hidden="true">
          <svg viewBox="0 0 24 24" width="20" height="20" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">
            <path d="M3 12a9 9 0 1 0 3-6.7" />
            <path d="M3 4v5h5" />
            <path d="M12 7v5l3 2" />
          </svg>
        </div>
        <div class="update-content">
          <div class="update-label">{texts.label}</div>
          <h2 id="update-dialog-heading" class="update-heading">
            <Isolated text={texts.ready} values={{ version: update.version }} />
          </h2>
          <p class="update-description">
            <Isolated text={texts.description} values={{ version: currentVersion }} />
          </p>
          {notes !== "" && (
            <div class="update-notes" dir="auto">
              {update.body}
            </div>
          )}
          {busy && (
            <div class="update-progress">
              <div
                class="update-track"
                role="progressbar"
                aria-label={texts.progress}
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={percent ?? undefined}
              >
                <div class="update-fill" style={{ width: `${percent ?? 25}%` }} />
              </div>
              <div class="update-progress-text">
                {phase === "installed"
                  ? texts.installed
                  : percent === null
                    ? texts.downloading
                    : <Isolated text={texts.downloaded} values={{ percent }} />}
              </div>
            </div>
          )}
          {phase === "error" && message && (
            <p class="update-message" role="alert" dir="auto">
              {message}
            </p>
          )}
          {phase === "relaunch" && <p class="update-notice">{texts.relaunchReady}</p>}
          <div class="update-buttons">
            <button type="button" class="button button-outline" disabled={busy} onClick={later}>
              {texts.later}
            </button>
            <button
              type="button"
              class="button button-primary"
              disabled={primaryDisabled}
              title={primaryBlocked && !busy ? texts.wait : undefined}
              onClick={phase === "relaunch" ? relaunch : install}
            >
              {primaryLabel}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
