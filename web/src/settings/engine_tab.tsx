// The engine tab: the system recogniser alone, or a local speech model, optionally followed by a
// local cleanup model, or an end-to-end audio model. It lists the catalogues with their state,
// downloads with progress, cancels, selects and deletes, and edits the formatting prompt. The
// lists and downloads live with the settings page (useModelCatalogue), not with the tab.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { errorText, invoke, listen } from "../bridge/bridge";
import { interpolate, LANGUAGES } from "../i18n/languages";
import type { Strings } from "../i18n/types";
import { listenInOrder } from "../bridge/listen_in_order";
import type { SettingsViewProps } from "./settings_props";
import { DEFAULT_END_TO_END_MODEL_ID } from "../store/storage";
import {
  choicesAfterDeletion,
  cleanupBadge,
  cleanupRowView,
  formatBytes,
  GREEN_LOOK,
  speechBadge,
  speechRowView,
  SYSTEM_RECOGNISER_ID,
  type Badge,
  type ModelStatus,
  type RowButtons,
} from "./model_rows";

type S = Strings["settings"];

interface Progress {
  id: string;
  downloaded: number;
  total: number;
  done: boolean;
  error: string | null;
}

const modelsOf = (answer: unknown): ModelStatus[] => (Array.isArray(answer) ? (answer as ModelStatus[]) : []);

export interface ModelCatalogue {
  speech: ModelStatus[];
  cleanup: ModelStatus[];
  downloadingId: string | null;
  progress: number;
  rowErrors: Record<string, string>;
  busyId: string | null;
  cleanupDownloadingId: string | null;
  cleanupProgress: number;
  download: (id: string) => void;
  cancel: (id: string) => void;
  select: (model: ModelStatus) => void;
  remove: (id: string) => void;
  downloadCleanup: (id: string) => void;
  useCleanup: (id: string) => void;
  removeCleanup: (id: string) => void;
}

/** The model lists and download state, for as long as the settings page is shown. */
export function useModelCatalogue(props: SettingsViewProps): ModelCatalogue {
  const [speech, setSpeech] = useState<ModelStatus[]>([]);
  const [cleanup, setCleanup] = useState<ModelStatus[]>([]);
  const [downloadingId, setDownloadingId] = useState<string | null>(null);
  const [progress, setProgress] = useState(0);
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});
  const [busyId, setBusyId] = useState<string | null>(null);
  const [cleanupDownloadingId, setCleanupDownloadingId] = useState<string | null>(null);
  const [cleanupProgress, setCleanupProgress] = useState(0);
  // Callbacks outlive renders (a deletion awaits the backend): they read the props of now.
  const propsRef = useRef(props);
  propsRef.current = props;

  const setRowError = useCallback((id: string, text: string | null) => {
    setRowErrors((errors) => {
      const next = { ...errors };
      if (text === null) delete next[id];
      else next[id] = text;
      return next;
    });
  }, []);

  const refreshSpeech = useCallback(() => {
    invoke("list_models").then(
      (answer) => setSpeech(modelsOf(answer)),
      (error) => console.error("list_models error:", error),
    );
  }, []);
  const refreshCleanup = useCallback(() => {
    invoke("list_formatting_models").then(
      (answer) => setCleanup(modelsOf(answer)),
      (error) => console.error("list_formatting_models error:", error),
    );
  }, []);

  const { lastSelectedSTTModelId, lastSelectedEndToEndModelId } = props.settings;
  useEffect(refreshSpeech, [lastSelectedSTTModelId, lastSelectedEndToEndModelId, refreshSpeech]);
  useEffect(refreshCleanup, [refreshCleanup]);

  useEffect(
    () =>
      listenInOrder(
        listen,
        [
          [
            "model-download-progress",
            (payload) => {
              const p = payload as Progress;
              if (p.error) {
                setRowError(p.id, p.error);
                setDownloadingId(null);
              } else if (p.done) {
                setRowError(p.id, null);
                setDownloadingId(null);
                refreshSpeech();
              } else {
                setDownloadingId(p.id);
                setProgress(p.total ? p.downloaded / p.total : 0);
              }
            },
          ],
          [
            "formatting-model-download-progress",
            (payload) => {
              const p = payload as Progress;
              if (p.error || p.done) {
                setCleanupDownloadingId(null);
                if (p.done) refreshCleanup();
              } else {
                setCleanupDownloadingId(p.id);
                setCleanupProgress(p.total ? p.downloaded / p.total : 0);
              }
            },
          ],
          ["model-changed", () => refreshSpeech()],
          ["formatting-model-changed", () => refreshCleanup()],
        ],
        () => {},
      ),
    [refreshCleanup, refreshSpeech, setRowError],
  );

  const download = useCallback(
    (id: string) => {
      setDownloadingId(id);
      setProgress(0);
      setRowError(id, null);
      invoke("download_model", { id }).catch((error) => {
        setRowError(id, errorText(error));
        setDownloadingId(null);
      });
    },
    [setRowError],
  );

  const cancel = useCallback((id: string) => {
    invoke("cancel_model_download", { id }).catch((error) => console.error("cancel_model_download error:", error));
  }, []);

  const select = useCallback(
    async (model: ModelStatus) => {
      const p = propsRef.current;
      setBusyId(model.id);
      try {
        if (model.engine === "litert_lm") {
          setRowError(model.id, null);
          p.onEngineChange("whisper");
          p.onFormattingEnabledChange(false);
          await invoke("select_model", { id: model.id });
          p.onEndToEndModelChange(model.id);
          p.onEndToEndEnabledChange(true);
        } else {
          await invoke("select_model", { id: model.id });
          p.onModelUsed(model.id);
          setRowError(model.id, null);
          const recogniser = model.id === SYSTEM_RECOGNISER_ID;
          if (!recogniser) p.onSttModelChange(model.id);
          p.onEngineChange(recogniser ? "apple" : "whisper");
          p.onEndToEndEnabledChange(false);
        }
        refreshSpeech();
      } catch (error) {
        setRowError(model.id, errorText(error));
      } finally {
        setBusyId(null);
      }
    },
    [refreshSpeech, setRowError],
  );

  const remove = useCallback(
    async (id: string) => {
      const s = propsRef.current.strings.settings;
      setBusyId(id);
      try {
        await invoke("delete_model", { id });
      } catch (error) {
        console.error("delete_model error:", error);
        propsRef.current.onToast(s.failedDeleteModel, "error", s.toastDeletionError);
        setBusyId(null);
        return;
      }
      try {
        const models = modelsOf(await invoke("list_models"));
        const p = propsRef.current;
        const change = choicesAfterDeletion(
          id,
          models,
          { lastSttModelId: p.settings.lastSelectedSTTModelId, lastEndToEndModelId: p.settings.lastSelectedEndToEndModelId },
          DEFAULT_END_TO_END_MODEL_ID,
        );
        if (change.lastSttModelId !== undefined) p.onSttModelChange(change.lastSttModelId);
        if (change.engine !== undefined) p.onEngineChange(change.engine);
        if (change.lastEndToEndModelId !== undefined) p.onEndToEndModelChange(change.lastEndToEndModelId);
        if (change.endToEndEnabled === false) p.onEndToEndEnabledChange(false);
      } catch (error) {
        console.error("post-delete model sync failed:", error);
      }
      refreshSpeech();
      setBusyId(null);
    },
    [refreshSpeech],
  );

  const downloadCleanup = useCallback((id: string) => {
    setCleanupDownloadingId(id);
    setCleanupProgress(0);
    invoke("download_formatting_model", { id }).catch((error) => {
      console.error("download_formatting_model error:", error);
      const s = propsRef.current.strings.settings;
      propsRef.current.onToast(s.failedDownloadFormatter, "error", s.toastDownloadError);
      setCleanupDownloadingId(null);
    });
  }, []);

  const useCleanup = useCallback(
    (id: string) => {
      const p = propsRef.current;
      p.onFormattingEnabledChange(true);
      p.onEndToEndEnabledChange(false);
      invoke("select_formatting_model", { id }).then(refreshCleanup, (error) => {
        console.error("select_formatting_model error:", error);
        p.onToast(p.strings.settings.failedSelectFormatter, "error", p.strings.settings.toastSelectError);
      });
    },
    [refreshCleanup],
  );

  const removeCleanup = useCallback(
    (id: string) => {
      invoke("delete_formatting_model", { id }).then(refreshCleanup, (error) => {
        console.error("delete_formatting_model error:", error);
        const s = propsRef.current.strings.settings;
        propsRef.current.onToast(s.failedDeleteFormatter, "error", s.toastDeletionError);
      });
    },
    [refreshCleanup],
  );

  return {
    speech,
    cleanup,
    downloadingId,
    progress,
    rowErrors,
    busyId,
    cleanupDownloadingId,
    cleanupProgress,
    download,
    cancel,
    select: (model) => void select(model),
    remove: (id) => void remove(id),
    downloadCleanup,
    useCleanup,
    removeCleanup,
  };
}

function BadgeMark({ badge, s }: { badge: Badge; s: S }) {
  return (
    <span class="model-badge" style={{ background: badge.background, color: badge.color }}>
      {badge.key ? s[badge.key] : badge.text}
    </span>
  );
}

function ProgressBar({ percent }: { percent: number }) {
  return (
    <div class="model-progress" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
      <div class="model-progress-fill" style={{ width: `${percent}%` }} />
    </div>
  );
}

export interface EngineTabProps extends SettingsViewProps {
  catalogue: ModelCatalogue;
}

/** The status line of the system recogniser; none while another engine is chosen. */
function recogniserStatus(props: EngineTabProps): string | null {
  const s = props.strings.settings;
  if (props.settings.engine !== "apple") return null;
  if (props.appleSpeechAvailable === null) return s.checkingStatus;
  if (props.appleSpeechAvailable) return s.appleReadyDesc;
  const lang = LANGUAGES.find((l) => l.code === props.settings.language)?.nativeName ?? "English";
  return interpolate(s.appleLangMissing, { lang });
}

function RecogniserRow(props: EngineTabProps & { active: boolean; onUse?: () => void }) {
  const s = props.strings.settings;
  const status = recogniserStatus(props);
  const busy = props.catalogue.busyId === SYSTEM_RECOGNISER_ID;
  return (
    <div class="card-row model-row" data-model={SYSTEM_RECOGNISER_ID}>
      <div class="model-text">
        <div class="model-top">
          <span class="model-label">{s.appleSpeechBuiltIn}</span>
          <span class="model-size">0 MB</span>
          <BadgeMark badge={{ text: s.systemSpeechBadge, ...GREEN_LOOK }} s={s} />
          {props.active && <span class="model-marker active">{s.active}</span>}
        </div>
        {status !== null && <div class="model-description">{status}</div>}
      </div>
      {!props.active && props.onUse && (
        <div class="model-actions">
          <button
            type="button"
            class="button"
            data-action="use"
            disabled={props.catalogue.busyId !== null || props.catalogue.downloadingId !== null}
            onClick={props.onUse}
          >
            {busy ? s.loading : s.use}
          </button>
        </div>
      )}
    </div>
  );
}

/** The buttons at the end of a model row; which ones show comes from the row's view. */
function RowActions(props: {
  s: S;
  view: RowButtons;
  onDownload: () => void;
  onCancel: () => void;
  onUse: () => void;
  onRemove: () => void;
}) {
  const { s, view } = props;
  return (
    <div class="model-actions">
      {view.pending && <span class="model-pending">{s.pending}</span>}
      {view.download && (
        <button type="button" class="button" data-action="download" disabled={view.download.disabled} onClick={props.onDownload}>
          {s.download}
        </button>
      )}
      {view.downloading && (
        <>
          <span class="model-percent">{view.percent}%</span>
          <button type="button" class="button" data-action="cancel" onClick={props.onCancel}>
            {s.cancel}
          </button>
        </>
      )}
      {view.use && (
        <button type="button" class="button button-primary" data-action="use" disabled={view.use.disabled} onClick={props.onUse}>
          {view.use.loading ? s.loading : s.use}
        </button>
      )}
      {view.remove && (
        <button type="button" class="button" data-action="delete" disabled={view.remove.disabled} onClick={props.onRemove}>
          {s.delete}
        </button>
      )}
    </div>
  );
}

function SpeechRow(props: EngineTabProps & { model: ModelStatus; endToEndList: boolean }) {
  const s = props.strings.settings;
  const { model, catalogue, settings } = props;
  // Not loaded at start: the row offers "Use" again instead of showing it as active.
  const notLoaded = props.notLoadedAtStart[model.id];
  const view = speechRowView(
    notLoaded ? { ...model, active: false } : model,
    {
      engine: settings.engine,
      endToEndEnabled: settings.endToEndEnabled,
      selectedId: props.endToEndList ? settings.lastSelectedEndToEndModelId : settings.lastSelectedSTTModelId,
      endToEndList: props.endToEndList,
    },
    catalogue,
  );
  const error = catalogue.rowErrors[model.id] ?? notLoaded;
  return (
    <div class="card-row model-row" data-model={model.id}>
      <div class="model-text">
        <div class="model-top">
          <span class="model-label" dir="auto">
            {model.label}
          </span>
          <span class="model-size">{formatBytes(model.size_bytes)}</span>
          <BadgeMark badge={speechBadge(model.engine)} s={s} />
          {view.marker === "active" && <span class="model-marker active">{s.active}</span>}
          {view.marker === "selected" && <span class="model-marker selected">{s.selected}</span>}
        </div>
        <div class="model-description" dir="auto">
          {model.description}
        </div>
        {error && (
          <div class="model-error" dir="auto">
            {error}
          </div>
        )}
        {view.downloading && <ProgressBar percent={view.percent} />}
      </div>
      <RowActions
        s={s}
        view={view}
        onDownload={() => catalogue.download(model.id)}
        onCancel={() => catalogue.cancel(model.id)}
        onUse={() => catalogue.select(model)}
        onRemove={() => catalogue.remove(model.id)}
      />
    </div>
  );
}

function CleanupRow(props: EngineTabProps & { model: ModelStatus }) {
  const s = props.strings.settings;
  const { model, catalogue, settings } = props;
  const view = cleanupRowView(model, settings, {
    downloadingId: catalogue.cleanupDownloadingId,
    progress: catalogue.cleanupProgress,
    speechBusy: catalogue.busyId !== null,
  });
  const markers = { active: s.active, selected: s.selected, recommended: s.recommended };
  return (
    <div class="card-row model-row" data-model={model.id}>
      <div class="model-text">
        <div class="model-top">
          <span class="model-label" dir="auto">
            {model.label}
          </span>
          {model.size_bytes > 0 && <span class="model-size">{formatBytes(model.size_bytes)}</span>}
          <BadgeMark badge={cleanupBadge(model.id)} s={s} />
          {view.marker && <span class={`model-marker ${view.marker}`}>{markers[view.marker]}</span>}
        </div>
        <div class="model-description" dir="auto">
          {model.description}
        </div>
        {view.downloading && <ProgressBar percent={view.percent} />}
      </div>
      <RowActions
        s={s}
        view={view}
        onDownload={() => catalogue.downloadCleanup(model.id)}
        onCancel={() => catalogue.cancel(model.id)}
        onUse={() => catalogue.useCleanup(model.id)}
        onRemove={() => catalogue.removeCleanup(model.id)}
      />
    </div>
  );
}

function Switch<T extends string>(props: { name: string; value: T; options: { value: T; label: string }[]; onChange: (v: T) => void }) {
  return (
    <div class="engine-switch" data-switch={props.name} role="group">
      {props.options.map((o) => (
        <button
          key={o.value}
          type="button"
          data-value={o.value}
          class={`engine-switch-button${props.value === o.value ? " current" : ""}`}
          aria-pressed={props.value === o.value}
          onClick={() => props.onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

function PromptArea(props: EngineTabProps) {
  const s = props.strings.settings;
  return (
    <textarea
      class="input prompt-area"
      dir="auto"
      rows={4}
      placeholder={s.promptPlaceholder}
      value={props.settings.formattingPrompt}
      onInput={(e) => props.onFormattingPromptChange((e.currentTarget as HTMLTextAreaElement).value)}
    />
  );
}

function Heading(props: { title: string; hint: string }) {
  return (
    <>
      <h2 class="section-label">{props.title}</h2>
      <p class="hint engine-hint">{props.hint}</p>
    </>
  );
}

export function EngineTab(props: EngineTabProps) {
  const s = props.strings.settings;
  const { settings, catalogue } = props;
  const option = props.advancedOption;
  const appleInUse = !settings.endToEndEnabled && settings.engine === "apple";
  const speechModels = catalogue.speech.filter((m) => m.engine !== "apple" && m.engine !== "litert_lm");
  const endToEndModels = catalogue.speech.filter((m) => m.engine === "litert_lm");
  const recogniserModel = catalogue.speech.find((m) => m.id === SYSTEM_RECOGNISER_ID) ?? {
    id: SYSTEM_RECOGNISER_ID,
    label: "",
    description: "",
    engine: "apple",
    size_bytes: 0,
    downloaded: true,
    downloadable: false,
    active: false,
  };

  const speechCard = (useRecogniser: () => void) => (
    <div class="card" data-list="speech">
      <RecogniserRow {...props} active={appleInUse} onUse={useRecogniser} />
      {speechModels.map((m) => (
        <SpeechRow key={m.id} {...props} model={m} endToEndList={false} />
      ))}
    </div>
  );

  let section;
  if (settings.engineMode === "apple") {
    section = (
      <section data-section="apple">
        <h2 class="section-label">{s.appleSpeechEngine}</h2>
        <div class="card">
          <RecogniserRow {...props} active />
          <div class="card-row" data-row="apply-formatting">
            <div class="model-text">
              <div class="model-top">
                <span class="model-label" id="settings-apply-formatting">
                  {s.applyFormatting}
                </span>
                {settings.formattingEnabled && <span class="model-marker active">{s.active}</span>}
              </div>
              <div class="model-description">{settings.formattingEnabled ? s.applyFormattingOn : s.applyFormattingOff}</div>
            </div>
            <button
              type="button"
              class={`settings-toggle${settings.formattingEnabled ? " on" : ""}`}
              aria-pressed={settings.formattingEnabled}
              aria-labelledby="settings-apply-formatting"
              onClick={() => props.onFormattingEnabledChange(!settings.formattingEnabled)}
            >
              <span class="settings-toggle-knob" />
            </button>
          </div>
          {settings.formattingEnabled && (
            <div class="card-row prompt-row" data-row="prompt">
              <div class="model-label">{s.formattingPrompt}</div>
              <div class="model-description">{s.customizeFormattingPrompt}</div>
              <PromptArea {...props} />
            </div>
          )}
        </div>
      </section>
    );
  } else if (option === "stt") {
    section = (
      <section data-section="stt">
        <Heading title={s.speechToTextModels} hint={s.chooseSttEngine} />
        {speechCard(() => catalogue.select(recogniserModel))}
      </section>
    );
  } else if (option === "stt-formatting") {
    section = (
      <section data-section="stt-formatting">
        <div class="card">
          <div class="card-row prompt-row" data-row="prompt">
            <div class="model-label">{s.formattingPrompt}</div>
            <div class="model-description">
              {s.vocabPlaceholderPrefix} <code>{"{{customVocabulary}}"}</code> {s.vocabPlaceholderSuffix}
            </div>
            <PromptArea {...props} />
          </div>
        </div>
        <Heading title={s.speechToTextModels} hint={s.chooseSttEngine} />
        {speechCard(() => {
          // The main window's push selects the recogniser.
          props.onEngineChange("apple");
          props.onEndToEndEnabledChange(false);
        })}
        <Heading title={s.formattingLlms} hint={s.chooseFormattingLlm} />
        <div class="card" data-list="cleanup">
          {catalogue.cleanup.map((m) => (
            <CleanupRow key={m.id} {...props} model={m} />
          ))}
        </div>
      </section>
    );
  } else {
    section = (
      <section data-section="e2e">
        <Heading title={s.endToEndModels} hint={s.chooseAudioModel} />
        <div class="card" data-list="e2e">
          {endToEndModels.length === 0 ? (
            <div class="card-row model-empty">
              <div class="model-text">
                <div class="model-label">{s.noEndToEndModels}</div>
                <div class="model-description">{s.gemmaComingSoon}</div>
              </div>
            </div>
          ) : (
            endToEndModels.map((m) => <SpeechRow key={m.id} {...props} model={m} endToEndList />)
          )}
        </div>
      </section>
    );
  }

  return (
    <section class="settings-engine">
      <h2 class="section-label">{s.aiSpeechEngine}</h2>
      <Switch
        name="mode"
        value={settings.engineMode}
        options={[
          { value: "apple", label: s.appleModeDefault },
          { value: "advanced", label: s.advancedModeLabel },
        ]}
        onChange={props.onEngineModeChange}
      />
      {settings.engineMode === "advanced" && (
        <Switch
          name="option"
          value={option}
          options={[
            { value: "stt", label: s.sttOnly },
            { value: "stt-formatting", label: s.sttPlusFormatting },
            { value: "e2e", label: s.endToEndMode },
          ]}
          onChange={props.onAdvancedOptionChange}
        />
      )}
      {section}
    </section>
  );
}
