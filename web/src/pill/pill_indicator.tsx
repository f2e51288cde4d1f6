// The dictation indicator in its five drawn styles, shared by the pill window and the settings
// page's preview. What a style shows per status follows one table; the look is in pill.css.
import type { Strings } from "../i18n/types";
import "../styles/pill.css";

export type PillStatus = "idle" | "recording" | "transcribing" | "injecting" | "error";
export const PILL_STATUSES: readonly PillStatus[] = ["idle", "recording", "transcribing", "injecting", "error"];
export const DRAWN_STYLES = ["classic", "glow", "compact", "wave", "badge"] as const;

export const isActive = (status: PillStatus) =>
  status === "recording" || status === "transcribing" || status === "injecting";

interface IndicatorProps {
  style: string;
  status: PillStatus;
  /** Shown instead of the status's own text (a live transcript, an error's label). */
  label?: string;
  strings: Strings["pill"];
  /** The settings preview: frozen in the recording look, no breathing, texts from `settings`. */
  preview?: { listening: string; recording: string };
}

// The element whose box is everything the indicator draws carries data-shape: the pill window
// reports that box where the desktop cannot blend a transparent window.
const SHAPE = { "data-shape": "" };

function classes(...names: (string | false | undefined)[]): string {
  return names.filter(Boolean).join(" ");
}

function Bars({ count, kind }: { count: number; kind: string }) {
  return (
    <span class={`${kind}-bars`} aria-hidden="true">
      {Array.from({ length: count }, (_, i) => (
        <span key={i} class={`${kind}-bar`} />
      ))}
    </span>
  );
}

function Dot({ status }: { status: PillStatus }) {
  return <span class={`pill-dot ${status}`} aria-hidden="true" />;
}

/** The text beside the bars or the dot: the label when there is one, else the status's own. */
function statusText(status: PillStatus, label: string, s: Strings["pill"]): string {
  switch (status) {
    case "recording":
      return label || s.listening;
    case "transcribing":
      return label || s.transcribing;
    case "injecting":
      return s.done;
    case "error":
      return label || s.error;
    default:
      return "";
  }
}

function Classic({ status, label = "", strings, preview }: IndicatorProps) {
  const live = isActive(status) || status === "error";
  let content;
  if (status === "idle") content = <span class="pill-idle-label">Voxtrel</span>;
  else if (status === "recording")
    content = (
      <>
        <Bars count={5} kind="pill" />
        <span class="pill-label">{preview ? preview.listening : statusText(status, label, strings)}</span>
      </>
    );
  else
    content = (
      <>
        <Dot status={status} />
        <span class="pill-label">{statusText(status, label, strings)}</span>
      </>
    );
  return (
    <div class={classes("pill-overlay", live && "active", status === "error" && "failed")} {...SHAPE}>
      {content}
    </div>
  );
}

function Glow({ status, preview }: IndicatorProps) {
  return <div class={classes("pill-glow", status, preview && "still")} {...SHAPE} />;
}

function Compact({ status, label = "", strings, preview }: IndicatorProps) {
  const open = isActive(status) || status === "error";
  return (
    <div class={classes("pill-compact", open && "open", status === "error" && "failed", preview && "still")} {...SHAPE}>
      {open && (
        <span class="compact-content">
          {status === "recording" ? <Bars count={5} kind="compact" /> : <Dot status={status} />}
          <span class="compact-label">
            {preview && status === "recording" ? preview.listening : statusText(status, label, strings)}
          </span>
        </span>
      )}
    </div>
  );
}

function Wave({ status }: IndicatorProps) {
  const live = isActive(status) || status === "error";
  return (
    <div class={classes("pill-wave", status, live && "active")} {...SHAPE}>
      <Bars count={6} kind="wave" />
    </div>
  );
}

function Badge({ status, strings, preview }: IndicatorProps) {
  const texts: Record<PillStatus, string> = {
    idle: strings.ready,
    recording: preview ? preview.recording : strings.recording,
    transcribing: strings.thinking,
    injecting: strings.pasted,
    error: strings.needsAttention,
  };
  const live = isActive(status) || status === "error";
  return (
    <div class={classes("pill-badge", live && "active", status === "error" && "failed")} {...SHAPE}>
      <span class="pill-badge-mark">vx</span>
      <span class="pill-badge-text">{texts[status]}</span>
    </div>
  );
}

const DRAWERS: Record<string, (props: IndicatorProps) => preact.JSX.Element> = {
  classic: Classic,
  glow: Glow,
  compact: Compact,
  wave: Wave,
  badge: Badge,
};

/** One indicator in the given style; an unknown style (and "off") draws nothing. */
export function PillIndicator(props: IndicatorProps) {
  const Draw = Object.hasOwn(DRAWERS, props.style) ? DRAWERS[props.style] : null;
  return Draw ? <Draw {...props} /> : null;
}
