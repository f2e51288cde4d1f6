// The backend's surface by name: what every command takes and answers, and what every event
// carries. `invoke` and `listen` accept only these names, so a misspelt one does not compile.
// The argument table is kept row for row in the backend's order; commands.test.ts checks it
// against the backend's own table.
import type { ModelStatus } from "../settings/model_rows";

/** How the backend reads an argument: "count" is a whole number, the optional kinds may be null or absent. */
export type ArgKind = "string" | "boolean" | "number" | "count" | "string_list" | "optional_string" | "optional_boolean";

export const COMMAND_ARGS = {
  frontend_log: { msg: "string" },
  check_mic_permission: {},
  request_mic_permission: {},
  test_microphone_capture: {},
  show_window: {},
  hide_window: {},
  open_external_url: { url: "string" },
  open_mic_settings: {},
  set_last_transcription: { text: "string" },
  copy_last_transcription: {},
  copy_recent_transcription: { index: "count" },
  set_selected_microphone: { name: "optional_string" },
  update_tray_info: { modelLabel: "string", wpm: "number", dictations: "count", words: "count" },
  set_hotkey: { hotkey: "string" },
  restart_fn_monitor: {},
  is_fn_monitor_active: {},
  is_secure_input_active: {},
  start_dictation: {},
  set_stt_config: {
    engine: "string",
    language: "string",
    keywords: "string_list",
    formattingEnabled: "boolean",
    formattingPrompt: "string",
  },
  list_audio_devices: {},
  get_selected_microphone: {},
  set_mute_system_audio_during_recording: { enabled: "boolean" },
  get_mute_system_audio_during_recording: {},
  stop_dictation: {},
  apple_speech_is_available: { locale: "string" },
  apple_speech_authorization_status: {},
  apple_speech_request_permission: {},
  open_speech_settings: {},
  prime_pill_window: {},
  set_pill_position_type: { positionType: "string" },
  inject_text: { text: "string" },
  paste_last_transcription: {},
  check_accessibility: { prompt: "boolean" },
  open_accessibility_settings: {},
  reveal_app_in_finder: {},
  get_build_and_signature_status: {},
  list_models: {},
  list_formatting_models: {},
  get_active_model: {},
  get_active_formatting_model: {},
  select_model: { id: "string", automatic: "optional_boolean" },
  delete_model: { id: "string" },
  select_formatting_model: { id: "string" },
  delete_formatting_model: { id: "string" },
  activate_apple_formatting: {},
  download_model: { id: "string" },
  download_formatting_model: { id: "string" },
  cancel_model_download: { id: "string" },
  is_whisper_loaded: {},
  get_whisper_model_name: {},
  load_whisper_model: { path: "string" },
  unload_whisper_model: {},
  is_formatting_loaded: {},
  get_formatting_model_name: {},
  load_formatting_model: { path: "string" },
  unload_formatting_model: {},
} as const satisfies Record<string, Record<string, ArgKind>>;

export type CommandName = keyof typeof COMMAND_ARGS;

/** `get_build_and_signature_status`'s record. */
export interface BuildAndSignatureStatus {
  is_bundled: boolean;
  is_signed: boolean;
  signature_type: string;
}

/** The payload of "model-download-progress" and "formatting-model-download-progress". */
export interface DownloadProgress {
  id: string;
  downloaded: number;
  total: number;
  done: boolean;
  error: string | null;
}

/** What each command answers when it succeeds (a failure rejects with the error text). */
export interface CommandAnswers {
  frontend_log: null;
  check_mic_permission: string;
  request_mic_permission: boolean;
  test_microphone_capture: number;
  show_window: null;
  hide_window: null;
  open_external_url: null;
  open_mic_settings: null;
  set_last_transcription: null;
  copy_last_transcription: null;
  copy_recent_transcription: null;
  set_selected_microphone: null;
  update_tray_info: null;
  set_hotkey: null;
  restart_fn_monitor: boolean;
  is_fn_monitor_active: boolean;
  is_secure_input_active: boolean;
  start_dictation: null;
  set_stt_config: null;
  list_audio_devices: string[];
  get_selected_microphone: string | null;
  set_mute_system_audio_during_recording: null;
  get_mute_system_audio_during_recording: boolean;
  stop_dictation: string;
  apple_speech_is_available: boolean;
  apple_speech_authorization_status: string;
  apple_speech_request_permission: boolean;
  open_speech_settings: null;
  prime_pill_window: null;
  set_pill_position_type: null;
  inject_text: null;
  paste_last_transcription: null;
  check_accessibility: boolean;
  open_accessibility_settings: null;
  reveal_app_in_finder: null;
  get_build_and_signature_status: BuildAndSignatureStatus;
  list_models: ModelStatus[];
  list_formatting_models: ModelStatus[];
  get_active_model: string;
  get_active_formatting_model: string;
  select_model: null;
  delete_model: null;
  select_formatting_model: null;
  delete_formatting_model: null;
  activate_apple_formatting: null;
  download_model: null;
  download_formatting_model: null;
  cancel_model_download: null;
  is_whisper_loaded: boolean;
  get_whisper_model_name: string | null;
  load_whisper_model: null;
  unload_whisper_model: null;
  is_formatting_loaded: boolean;
  get_formatting_model_name: string | null;
  load_formatting_model: null;
  unload_formatting_model: null;
}

/** What each event carries. "updater-download" is the shell's own, read by the bridge. */
export interface EventPayloads {
  "recording-started": null;
  "recording-stopped": null;
  "recording-error": string;
  "dictation-complete": string;
  "injection-error": string;
  "transcription-backgrounded": null;
  "secure-input-changed": boolean;
  "accessibility-denied": null;
  "live-transcript": string;
  "selected-microphone-changed": string | null;
  "model-changed": string;
  "formatting-model-changed": string;
  "model-download-progress": DownloadProgress;
  "formatting-model-download-progress": DownloadProgress;
  "updater-download": { id: number; event: "Started" | "Progress" | "Finished"; contentLength?: number; chunkLength?: number };
}

export type EventName = keyof EventPayloads;

type ArgValue<K extends ArgKind> = K extends "string"
  ? string
  : K extends "boolean"
    ? boolean
    : K extends "number" | "count"
      ? number
      : K extends "string_list"
        ? string[]
        : K extends "optional_boolean"
          ? boolean | null
          : string | null;

type Row<C extends CommandName> = (typeof COMMAND_ARGS)[C];
type RequiredKeys<C extends CommandName> = {
  [K in keyof Row<C>]: Row<C>[K] extends "optional_string" | "optional_boolean" ? never : K;
}[keyof Row<C>];
type OptionalKeys<C extends CommandName> = Exclude<keyof Row<C>, RequiredKeys<C>>;

/** The arguments object of a command: every key of its row, the optional kinds optional. */
export type CommandArgs<C extends CommandName> = {
  [K in RequiredKeys<C>]: Row<C>[K] extends ArgKind ? ArgValue<Row<C>[K]> : never;
} & { [K in OptionalKeys<C>]?: Row<C>[K] extends ArgKind ? ArgValue<Row<C>[K]> : never };

export type CommandAnswer<C extends CommandName> = CommandAnswers[C];

/** The rest parameters of `invoke`: nothing for a command without arguments, else its arguments. */
export type InvokeArgs<C extends CommandName> = [RequiredKeys<C>] extends [never]
  ? [args?: CommandArgs<C>]
  : [args: CommandArgs<C>];

// Every command of the table has an answer type and no answer type names another command.
type SameKeys<A, B> = [Exclude<keyof A, keyof B> | Exclude<keyof B, keyof A>] extends [never] ? true : never;
const answersCoverTheTable: SameKeys<typeof COMMAND_ARGS, CommandAnswers> = true;
void answersCoverTheTable;
