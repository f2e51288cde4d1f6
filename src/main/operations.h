/*
 * Declares, namespace by namespace, the operation that each dispatcher table entry names, all with
 * one shape: a const Call in, an Answer out, the form each CommandSpec holds. The table, not these
 * declarations, fixes which argument keys each operation reads and which run mode it gets. Adding
 * a command means declaring its operation here and adding a row with the same function to the
 * table.
 */
#pragma once
// The operation behind each command of the dispatcher table, declared by the module that serves it.
#include "main/dispatcher.h"

namespace voxtrel::commands {
dispatch::Answer frontend_log_command(const dispatch::Call& call);
dispatch::Answer check_mic_permission_command(const dispatch::Call& call);
// The table gives it blocking mode, so it answers later from a runtime thread rather than before
// dispatch returns.
dispatch::Answer request_mic_permission_command(const dispatch::Call& call);
dispatch::Answer test_microphone_capture_command(const dispatch::Call& call);
dispatch::Answer show_window_command(const dispatch::Call& call);
dispatch::Answer hide_window_command(const dispatch::Call& call);
dispatch::Answer open_external_url_command(const dispatch::Call& call);
dispatch::Answer open_mic_settings_command(const dispatch::Call& call);
dispatch::Answer set_last_transcription_command(const dispatch::Call& call);
dispatch::Answer copy_last_transcription_command(const dispatch::Call& call);
dispatch::Answer copy_recent_transcription_command(const dispatch::Call& call);
dispatch::Answer set_selected_microphone_command(const dispatch::Call& call);
}  // namespace voxtrel::commands

namespace voxtrel::main {
// Its table row reads four keys in order: "modelLabel" as a string, "wpm" as a number, and
// "dictations" and "words" as counts.
dispatch::Answer update_tray_info_command(const dispatch::Call& call);
}  // namespace voxtrel::main

namespace voxtrel::hotkey {
dispatch::Answer set_hotkey_command(const dispatch::Call& call);
dispatch::Answer restart_fn_monitor_command(const dispatch::Call& call);
dispatch::Answer is_fn_monitor_active_command(const dispatch::Call& call);
dispatch::Answer is_secure_input_active_command(const dispatch::Call& call);
dispatch::Answer check_accessibility_command(const dispatch::Call& call);
dispatch::Answer prime_pill_window_command(const dispatch::Call& call);
dispatch::Answer set_pill_position_type_command(const dispatch::Call& call);
dispatch::Answer open_accessibility_settings_command(const dispatch::Call& call);
dispatch::Answer reveal_app_in_finder_command(const dispatch::Call& call);
dispatch::Answer get_build_and_signature_status_command(const dispatch::Call& call);
}  // namespace voxtrel::hotkey

namespace voxtrel::audio_stream {
dispatch::Answer start_dictation_command(const dispatch::Call& call);
// Takes the most arguments of any command: engine, language, keywords as a list of strings,
// formattingEnabled and formattingPrompt, in that order.
dispatch::Answer set_stt_config_command(const dispatch::Call& call);
dispatch::Answer list_audio_devices_command(const dispatch::Call& call);
dispatch::Answer get_selected_microphone_command(const dispatch::Call& call);
dispatch::Answer set_mute_system_audio_during_recording_command(const dispatch::Call& call);
dispatch::Answer get_mute_system_audio_during_recording_command(const dispatch::Call& call);
dispatch::Answer stop_dictation_command(const dispatch::Call& call);
}  // namespace voxtrel::audio_stream

namespace voxtrel::apple_speech {
dispatch::Answer apple_speech_is_available_command(const dispatch::Call& call);
dispatch::Answer apple_speech_authorization_status_command(const dispatch::Call& call);
dispatch::Answer apple_speech_request_permission_command(const dispatch::Call& call);
dispatch::Answer open_speech_settings_command(const dispatch::Call& call);
}  // namespace voxtrel::apple_speech

namespace voxtrel::text_injection {
dispatch::Answer inject_text_command(const dispatch::Call& call);
dispatch::Answer paste_last_transcription_command(const dispatch::Call& call);
}  // namespace voxtrel::text_injection

namespace voxtrel::model_manager {
dispatch::Answer list_models_command(const dispatch::Call& call);
dispatch::Answer list_formatting_models_command(const dispatch::Call& call);
dispatch::Answer get_active_model_command(const dispatch::Call& call);
dispatch::Answer get_active_formatting_model_command(const dispatch::Call& call);
// Reads "id" as a string and "automatic" as an optional boolean, and runs in task mode like the
// other model selections, deletions and downloads, except delete_formatting_model, which runs in
// main mode.
dispatch::Answer select_model_command(const dispatch::Call& call);
dispatch::Answer delete_model_command(const dispatch::Call& call);
dispatch::Answer select_formatting_model_command(const dispatch::Call& call);
dispatch::Answer delete_formatting_model_command(const dispatch::Call& call);
dispatch::Answer activate_apple_formatting_command(const dispatch::Call& call);
// Declared with model_manager even though its unloading counterpart belongs to formatting_engine;
// the table routes "load_formatting_model" here and "unload_formatting_model" there.
dispatch::Answer load_formatting_model_command(const dispatch::Call& call);
dispatch::Answer download_model_command(const dispatch::Call& call);
dispatch::Answer download_formatting_model_command(const dispatch::Call& call);
dispatch::Answer cancel_model_download_command(const dispatch::Call& call);
}  // namespace voxtrel::model_manager

namespace voxtrel::whisper_engine {
dispatch::Answer is_whisper_loaded_command(const dispatch::Call& call);
dispatch::Answer get_whisper_model_name_command(const dispatch::Call& call);
// Takes "path" as a string and runs in main mode, so it answers before dispatch returns.
dispatch::Answer load_whisper_model_command(const dispatch::Call& call);
dispatch::Answer unload_whisper_model_command(const dispatch::Call& call);
}  // namespace voxtrel::whisper_engine

namespace voxtrel::formatting_engine {
dispatch::Answer is_formatting_loaded_command(const dispatch::Call& call);
dispatch::Answer get_formatting_model_name_command(const dispatch::Call& call);
dispatch::Answer unload_formatting_model_command(const dispatch::Call& call);
}  // namespace voxtrel::formatting_engine
