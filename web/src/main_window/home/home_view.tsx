// The page the main window opens on: counts, the dictation banner, the Test button and today's
// transcripts with a copy button each.
import { useEffect, useRef, useState } from "preact/hooks";
import type { DictationStatus } from "../types";
import type { Strings } from "../../i18n/types";
import { dateTimeFormat, numberFormat } from "../../ui/formats";
import { HotkeyKeys, hotkeyLabel } from "../../ui/hotkeys";
import { CheckIcon, CopyIcon, MicrophoneIcon } from "../../ui/icons";
import type { TranscriptRecord } from "../../store/storage";
import { useRowWindow } from "./row_window";

const COPIED_MS = 1500;

interface HomeViewProps {
  status: DictationStatus;
  locale: string;
  history: TranscriptRecord[];
  totalWords: number;
  hotkey: string;
  strings: Strings["home"];
  returningInstall: boolean;
  onTest: () => void;
  onStop: () => void;
}

export function HomeView({ status, locale, history, totalWords, hotkey, strings, returningInstall, onTest, onStop }: HomeViewProps) {
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(copiedTimer.current), []);
  const page = useRef<HTMLElement>(null);
  const listRef = useRef<HTMLUListElement>(null);

  const number = numberFormat(locale);
  const now = new Date();
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const today = history.filter((r) => r.timestamp.getTime() >= midnight);
  const dateText = dateTimeFormat(locale, { weekday: "long", month: "long", day: "numeric" }).format(now);
  const shown = useRowWindow(
    today.map((r) => r.id),
    page,
    listRef,
  );
  const time = dateTimeFormat(locale, { hour: "2-digit", minute: "2-digit", hour12: true });
  const label = hotkeyLabel(hotkey);
  const keys = <HotkeyKeys label={label} />;

  // The webview grants clipboard writes only inside the click that asks for them.
  const copy = (record: TranscriptRecord) => {
    navigator.clipboard.writeText(record.text).then(
      () => {
        clearTimeout(copiedTimer.current);
        setCopiedId(record.id);
        copiedTimer.current = setTimeout(() => setCopiedId(null), COPIED_MS);
      },
      () => {},
    );
  };

  const announced =
    status === "recording" ? strings.recording : status === "transcribing" ? strings.transcribing : status === "injecting" ? strings.injecting : "";
  const idle = status === "idle";
  return (
    <main class="page home" ref={page}>
      <header class="page-header">
        <h1 class="page-title">{returningInstall ? strings.welcome : strings.welcomeFirstRun}</h1>
        <p class="stat-line">
          <strong class="stat-count" dir="ltr">{number.format(history.length)}</strong> {strings.dictations}
          <span class="stat-sep" aria-hidden="true">
            |
          </span>
          <strong class="stat-count" dir="ltr">{number.format(totalWords)}</strong> {strings.words}
        </p>
      </header>
      <div class="visually-hidden" role="status" aria-live="polite">
        {announced}
      </div>
      {status === "recording" && (
        <div class="banner banner-recording">
          <span class="wave-bars" aria-hidden="true">
            <i />
            <i />
            <i />
            <i />
            <i />
          </span>
          <div class="banner-text">
            <strong>{strings.recording}</strong>
            <span>{strings.releaseToTranscribe.split("{hotkey}").join(label)}</span>
          </div>
          <button type="button" class="button button-outline banner-stop" onClick={onStop}>
            {strings.stop}
          </button>
        </div>
      )}
      {status === "transcribing" && (
        <div class="banner banner-busy">
          <span class="pulse-dot" aria-hidden="true" />
          <div class="banner-text">
            <strong>{strings.transcribing}</strong>
            <span>{strings.processing}</span>
          </div>
        </div>
      )}
      {status === "injecting" && (
        <div class="banner banner-busy">
          <span class="pulse-dot" aria-hidden="true" />
          <div class="banner-text">
            <strong>{strings.injecting}</strong>
          </div>
        </div>
      )}
      <section class="card card-highlight hero">
        <h2 class="hero-title">
          {strings.holdPrefix} {keys} {strings.andSpeak}
        </h2>
        <p class="page-intro">{strings.intro}</p>
        <button
          type="button"
          class={`button button-primary hero-test${idle ? "" : " is-hidden"}`}
          onClick={onTest}
          disabled={!idle}
          aria-hidden={idle ? undefined : "true"}
          tabIndex={idle ? undefined : -1}
        >
          <MicrophoneIcon />
          <span>{strings.test}</span>
        </button>
      </section>
      <h3 class="section-label">
        {strings.today} — {dateText}
      </h3>
      {today.length === 0 ? (
        <p class="home-empty">
          {strings.emptyPrefix} {strings.holdPrefix} {keys} {strings.emptyMiddle} {strings.emptySuffix}
        </p>
      ) : (
        <ul
          class="card transcript-list"
          ref={listRef}
          style={{ paddingBlockStart: `${shown.before}px`, paddingBlockEnd: `${shown.after}px` }}
        >
          {today.slice(shown.start, shown.end).map((record, i) => (
            <li class="transcript-row" key={record.id} data-row-key={record.id} aria-setsize={today.length} aria-posinset={shown.start + i + 1}>
              <time class="transcript-time" dateTime={record.timestamp.toISOString()}>
                {time.format(record.timestamp)}
              </time>
              <p class="transcript-text" dir="auto">
                {record.text}
              </p>
              <button
                type="button"
                class={`copy-button${copiedId === record.id ? " copied" : ""}`}
                title={strings.copyToClipboard}
                aria-label={strings.copyToClipboard}
                onClick={() => copy(record)}
              >
                {copiedId === record.id ? <CheckIcon /> : <CopyIcon />}
              </button>
            </li>
          ))}
        </ul>
      )}
    </main>
  );
}
