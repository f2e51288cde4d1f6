/*
 * Maps each page command name to its arguments, run mode and operation, and forwards matching
 * invocations to the dispatch layer's run. Each entry of kCommands pairs a name with its argument
 * keys and their types (string, count, number, boolean, string list or optional forms), a run mode
 * of main, task or blocking, and the module function that serves it. The two blocking entries are
 * the microphone and speech permission requests. find_command scans this table, and dispatch
 * either forwards one call to run or reports the name as unknown. The table is built once when the
 * program starts and never changes.
 */
#include "main/dispatcher.h"

#include "apple_speech/commands.h"
#include "audio_stream/commands.h"
#include "commands/commands.h"
#include "formatting_engine/commands.h"
#include "hotkey/commands.h"
#include "main/tray.h"
#include "model_manager/commands.h"
#include "text_injection/commands.h"
#include "whisper_engine/commands.h"

namespace voxtrel::dispatch {
namespace {

using A = ArgType;
using M = RunMode;

// Keys in the order each command reads them. (+ app) operations get the handle through Call.
const std::vector<CommandSpec> kCommands = {
    {"frontend_log", {{"msg", A::string}}, M::main, commands::frontend_log_command},
    {"check_mic_permission", {}, M::main, commands::check_mic_permission_command},
    {"request_mic_permission", {}, M::blocking, commands::request_mic_permission_command},
    {"test_microphone_capture", {}, M::task, commands::test_microphone_capture_command},
    {"show_window", {}, M::main, commands::show_window_command},
    {"hide_window", {}, M::main, commands::hide_window_command},
    {"open_external_url", {{"url", A::string}}, M::main, commands::open_external_url_command},
    {"open_mic_settings", {}, M::main, commands::open_mic_settings_command},
    {"set_last_transcription", {{"text", A::string}}, M::main, commands::set_last_transcription_command},
    {"copy_last_transcription", {}, M::main, commands::copy_last_transcription_command},
    {"copy_recent_transcription", {{"index", A::count}}, M::main, commands::copy_recent_transcription_command},
    {"set_selected_microphone", {{"name", A::optional_string}}, M::main, commands::set_selected_microphone_command},
    {"update_tray_info",
     {{"modelLabel", A::string}, {"wpm", A::number}, {"dictations", A::count}, {"words", A::count}},
     M::main,
     main::update_tray_info_command},
    {"set_hotkey", {{"hotkey", A::string}}, M::main, hotkey::set_hotkey_command},
    {"restart_fn_monitor", {}, M::main, hotkey::restart_fn_monitor_command},
    {"is_fn_monitor_active", {}, M::main, hotkey::is_fn_monitor_active_command},
    {"is_secure_input_active", {}, M::main, hotkey::is_secure_input_active_command},
    {"start_dictation", {}, M::task, audio_stream::start_dictation_command},
    {"set_stt_config",
     {{"engine", A::string},
      {"language", A::string},
      {"keywords", A::string_list},
      {"formattingEnabled", A::boolean},
      {"formattingPrompt", A::string}},
     M::main,
     audio_stream::set_stt_config_command},
    {"list_audio_devices", {}, M::main, audio_stream::list_audio_devices_command},
    {"get_selected_microphone", {}, M::main, audio_stream::get_selected_microphone_command},
    {"set_mute_system_audio_during_recording",
     {{"enabled", A::boolean}},
     M::main,
     audio_stream::set_mute_system_audio_during_recording_command},
    {"get_mute_system_audio_during_recording",
     {},
     M::main,
     audio_stream::get_mute_system_audio_during_recording_command},
    {"stop_dictation", {}, M::task, audio_stream::stop_dictation_command},
    {"apple_speech_is_available", {{"locale", A::string}}, M::main, apple_speech::apple_speech_is_available_command},
    {"apple_speech_authorization_status", {}, M::main, apple_speech::apple_speech_authorization_status_command},
    {"apple_speech_request_permission", {}, M::blocking, apple_speech::apple_speech_request_permission_command},
    {"open_speech_settings", {}, M::main, apple_speech::open_speech_settings_command},
    {"prime_pill_window", {}, M::main, hotkey::prime_pill_window_command},
    {"set_pill_position_type", {{"positionType", A::string}}, M::main, hotkey::set_pill_position_type_command},
    {"inject_text", {{"text", A::string}}, M::task, text_injection::inject_text_command},
    {"paste_last_transcription", {}, M::task, commands::paste_last_transcription_command},
    {"check_accessibility", {{"prompt", A::boolean}}, M::main, hotkey::check_accessibility_command},
    {"open_accessibility_settings", {}, M::main, hotkey::open_accessibility_settings_command},
    {"reveal_app_in_finder", {}, M::main, hotkey::reveal_app_in_finder_command},
    {"get_build_and_signature_status", {}, M::main, hotkey::get_build_and_signature_status_command},
    {"list_models", {}, M::main, model_manager::list_models_command},
    {"list_formatting_models", {}, M::main, model_manager::list_formatting_models_command},
    {"get_active_model", {}, M::main, model_manager::get_active_model_command},
    {"get_active_formatting_model", {}, M::main, model_manager::get_active_formatting_model_command},
    {"select_model",
     {{"id", A::string}, {"automatic", A::optional_boolean}},
     M::task,
     model_manager::select_model_command},
    {"delete_model", {{"id", A::string}}, M::task, model_manager::delete_model_command},
    {"select_formatting_model", {{"id", A::string}}, M::task, model_manager::select_formatting_model_command},
    {"delete_formatting_model", {{"id", A::string}}, M::main, model_manager::delete_formatting_model_command},
    {"activate_apple_formatting", {}, M::main, model_manager::activate_apple_formatting_command},
    {"download_model", {{"id", A::string}}, M::task, model_manager::download_model_command},
    {"download_formatting_model", {{"id", A::string}}, M::task, model_manager::download_formatting_model_command},
    {"cancel_model_download", {{"id", A::string}}, M::task, model_manager::cancel_model_download_command},
    {"is_whisper_loaded", {}, M::main, whisper_engine::is_whisper_loaded_command},
    {"get_whisper_model_name", {}, M::main, whisper_engine::get_whisper_model_name_command},
    {"load_whisper_model", {{"path", A::string}}, M::main, whisper_engine::load_whisper_model_command},
    {"unload_whisper_model", {}, M::main, whisper_engine::unload_whisper_model_command},
    {"is_formatting_loaded", {}, M::main, formatting_engine::is_formatting_loaded_command},
    {"get_formatting_model_name", {}, M::main, formatting_engine::get_formatting_model_name_command},
    {"load_formatting_model", {{"path", A::string}}, M::main, model_manager::load_formatting_model_command},
    {"unload_formatting_model", {}, M::main, formatting_engine::unload_formatting_model_command},
};

}  // namespace

// kCommands is a namespace-scope vector built during this file's dynamic initialization, so the
// reference is only usable after that has run, not from another file's static initializers; from
// then on it stays valid and unchanged until the program ends.
const std::vector<CommandSpec>& command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
    // Linear scan in table order: the first entry with an equal name wins, so a second entry with
    // the same name could never be reached, and a partial name such as "stop" matches nothing.
    for (const auto& spec : kCommands)
        if (spec.name == name) return &spec;
    // Null when no entry matches; callers must test it before use, as dispatch does.
    return nullptr;
}

bool dispatch(std::string_view name, Json args, platform::Shell* app, Responder respond) {
    // Lookup comes first so an unknown name costs nothing beyond the scan: args and respond are
    // then simply destroyed, and respond is never called.
    const CommandSpec* spec = find_command(name);
    if (!spec) return false;
    // Both args and respond are moved into run, so neither may be used here afterwards; the
    // entry's run mode decides when respond is called.
    run(*spec, std::move(args), app, std::move(respond));
    // True says only that the name was known and run was handed the call; the command's own
    // outcome travels through respond, not through this value.
    return true;
}

}  // namespace voxtrel::dispatch
