// What a model row of the engine tab shows, worked out from the backend's row and the page's
// choices: sizes, badges, markers and which actions are offered or disabled.
import type { Engine } from "../store/storage";

/** One row of `list_models` / `list_formatting_models`. */
export interface ModelStatus {
  id: string;
  filename?: string;
  label: string;
  description: string;
  engine: string;
  size_bytes: number;
  memory_bytes?: number;
  downloaded: boolean;
  downloadable: boolean;
  active: boolean;
}

export const SYSTEM_RECOGNISER_ID = "stt-whisperkit";
export const BUILTIN_CLEANUP_ID = "fmt-apple";
export const RECOMMENDED_CLEANUP_ID = "fmt-small";

/** Below a million bytes in KiB, below a billion in MB, otherwise in GB with one decimal. */
export function formatBytes(bytes: number): string {
  if (bytes < 1_000_000) return `${Math.round(bytes / 1024)} KB`;
  if (bytes < 1_000_000_000) return `${Math.round(bytes / 1_000_000)} MB`;
  return `${(bytes / 1_000_000_000).toFixed(1)} GB`;
}

export interface Badge {
  /** The text itself, or a key of the `settings` section. */
  text?: string;
  key?: "localModel" | "builtIn" | "localLlm";
  background: string;
  color: string;
}

const GEMMA_LOOK = { background: "rgba(147, 51, 234, 0.1)", color: "#a855f7" };
export const GREEN_LOOK = { background: "rgba(16, 185, 129, 0.1)", color: "#10b981" };

export function speechBadge(engine: string): Badge {
  if (engine === "whisper") return { text: "Whisper", background: "rgba(59, 130, 246, 0.1)", color: "#3b82f6" };
  if (engine === "apple") return { text: "PocketSphinx", ...GREEN_LOOK };
  if (engine.startsWith("sherpa_")) return { text: "Sherpa ONNX", background: "rgba(20, 184, 166, 0.1)", color: "#14b8a6" };
  if (engine === "litert_lm") return { text: "Gemma Audio", ...GEMMA_LOOK };
  return { key: "localModel", ...GEMMA_LOOK };
}

export function cleanupBadge(id: string): Badge {
  return id === BUILTIN_CLEANUP_ID
    ? { key: "builtIn", ...GREEN_LOOK }
    : { key: "localLlm", background: "rgba(99, 102, 241, 0.1)", color: "#6366f1" };
}

/** The page's choices a speech row depends on. */
export interface SpeechChoices {
  engine: Engine;
  endToEndEnabled: boolean;
  /** The last speech model id for the speech lists, the last end-to-end id for that list. */
  selectedId: string;
  endToEndList: boolean;
}

/** The tab's download and busy state. */
export interface RowActivity {
  downloadingId: string | null;
  progress: number;
  busyId: string | null;
}

/** What the buttons at the end of a model row show; null leaves a button out. */
export interface RowButtons {
  /** A row that can be neither downloaded nor used yet. */
  pending?: boolean;
  downloading: boolean;
  /** Rounded percentage of this row's download. */
  percent: number;
  download: { disabled: boolean } | null;
  use: { disabled: boolean; loading?: boolean } | null;
  remove: { disabled: boolean } | null;
}

export interface SpeechRowView extends RowButtons {
  inUse: boolean;
  marker: "active" | "selected" | null;
  pending: boolean;
  use: { disabled: boolean; loading: boolean } | null;
}

export function speechRowView(model: ModelStatus, choices: SpeechChoices, activity: RowActivity): SpeechRowView {
  const recogniser = model.id === SYSTEM_RECOGNISER_ID;
  const inUse =
    model.active &&
    (choices.endToEndList
      ? choices.endToEndEnabled
      : !choices.endToEndEnabled && (choices.engine === "apple" ? recogniser : choices.engine === "whisper" && !recogniser));
  const selected = model.id === choices.selectedId;
  const downloading = activity.downloadingId === model.id;
  const anyDownload = activity.downloadingId !== null;
  const anyBusy = activity.busyId !== null;
  let marker: SpeechRowView["marker"] = null;
  if (inUse && model.downloaded) marker = "active";
  else if (!inUse && selected && model.downloaded) marker = "selected";
  return {
    inUse,
    marker,
    pending: !model.downloaded && !model.downloadable,
    downloading,
    percent: Math.round(activity.progress * 100),
    download: !model.downloaded && model.downloadable && !downloading ? { disabled: anyDownload } : null,
    use: model.downloaded && !inUse ? { disabled: anyBusy || anyDownload, loading: activity.busyId === model.id } : null,
    remove: model.downloaded && !recogniser ? { disabled: anyDownload || anyBusy } : null,
  };
}

export interface CleanupRowView extends RowButtons {
  inUse: boolean;
  marker: "active" | "selected" | "recommended" | null;
  use: { disabled: boolean } | null;
}

export function cleanupRowView(
  model: ModelStatus,
  choices: { formattingEnabled: boolean; endToEndEnabled: boolean },
  activity: { downloadingId: string | null; progress: number; speechBusy: boolean },
): CleanupRowView {
  const inUse = choices.formattingEnabled && !choices.endToEndEnabled && model.active;
  const downloading = activity.downloadingId === model.id;
  const anyDownload = activity.downloadingId !== null;
  let marker: CleanupRowView["marker"] = null;
  if (inUse) marker = "active";
  else if (model.active) marker = "selected";
  else if (model.id === RECOMMENDED_CLEANUP_ID) marker = "recommended";
  return {
    inUse,
    marker,
    downloading,
    percent: Math.round(activity.progress * 100),
    download: !model.downloaded && !downloading ? { disabled: anyDownload } : null,
    use: model.downloaded && !inUse ? { disabled: activity.speechBusy || anyDownload } : null,
    remove: model.downloaded && model.id !== BUILTIN_CLEANUP_ID ? { disabled: anyDownload || activity.speechBusy } : null,
  };
}

/**
 * After a deletion, from the backend's fresh list: the first model both active and downloaded.
 * The end-to-end choice only takes an end-to-end model over; the backend's fallback is a speech
 * model, so otherwise the end-to-end choice goes back to its default.
 */
export function choicesAfterDeletion(
  deletedId: string,
  models: readonly ModelStatus[],
  current: { lastSttModelId: string; lastEndToEndModelId: string },
  defaultEndToEndId: string,
): { lastSttModelId?: string; engine?: Engine; lastEndToEndModelId?: string; endToEndEnabled?: false } {
  const found = models.find((m) => m.active && m.downloaded);
  if (!found) return {};
  const out: ReturnType<typeof choicesAfterDeletion> = {};
  if (deletedId === current.lastSttModelId && found.id !== SYSTEM_RECOGNISER_ID) {
    out.lastSttModelId = found.id;
    out.engine = "whisper";
  }
  if (deletedId === current.lastEndToEndModelId) {
    out.lastEndToEndModelId = found.engine === "litert_lm" ? found.id : defaultEndToEndId;
    out.endToEndEnabled = false;
  }
  return out;
}
