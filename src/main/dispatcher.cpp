#include "main/dispatcher.h"

#include <cmath>
#include <exception>
#include <memory>

#include "main/operations.h"
#include "support/runtime.h"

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
     M::main, main::update_tray_info_command},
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
     M::main, audio_stream::set_stt_config_command},
    {"list_audio_devices", {}, M::main, audio_stream::list_audio_devices_command},
    {"get_selected_microphone", {}, M::main, audio_stream::get_selected_microphone_command},
    {"set_mute_system_audio_during_recording", {{"enabled", A::boolean}}, M::main,
     audio_stream::set_mute_system_audio_during_recording_command},
    {"get_mute_system_audio_during_recording", {}, M::main,
     audio_stream::get_mute_system_audio_during_recording_command},
    {"stop_dictation", {}, M::task, audio_stream::stop_dictation_command},
    {"apple_speech_is_available", {{"locale", A::string}}, M::main, apple_speech::apple_speech_is_available_command},
    {"apple_speech_authorization_status", {}, M::main, apple_speech::apple_speech_authorization_status_command},
    {"apple_speech_request_permission", {}, M::blocking, apple_speech::apple_speech_request_permission_command},
    {"open_speech_settings", {}, M::main, apple_speech::open_speech_settings_command},
    {"prime_pill_window", {}, M::main, hotkey::prime_pill_window_command},
    {"set_pill_position_type", {{"positionType", A::string}}, M::main, hotkey::set_pill_position_type_command},
    {"inject_text", {{"text", A::string}}, M::task, text_injection::inject_text_command},
    {"paste_last_transcription", {}, M::task, text_injection::paste_last_transcription_command},
    {"check_accessibility", {{"prompt", A::boolean}}, M::main, hotkey::check_accessibility_command},
    {"open_accessibility_settings", {}, M::main, hotkey::open_accessibility_settings_command},
    {"reveal_app_in_finder", {}, M::main, hotkey::reveal_app_in_finder_command},
    {"get_build_and_signature_status", {}, M::main, hotkey::get_build_and_signature_status_command},
    {"list_models", {}, M::main, model_manager::list_models_command},
    {"list_formatting_models", {}, M::main, model_manager::list_formatting_models_command},
    {"get_active_model", {}, M::main, model_manager::get_active_model_command},
    {"get_active_formatting_model", {}, M::main, model_manager::get_active_formatting_model_command},
    {"select_model", {{"id", A::string}}, M::task, model_manager::select_model_command},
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

// How a JSON value is named in a type error, in the wording the page has always received.
std::string describe_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return "invalid type: " + describe_value(v) + ", expected " + std::string(expected);
}

// The reader's detail for a present value of the wrong kind, or empty when it is acceptable.
std::string check_value(ArgType type, const Json& v) {
    switch (type) {
        case A::string: return v.is_string() ? "" : invalid_type(v, "a string");
        case A::optional_string: return v.is_null() || v.is_string() ? "" : invalid_type(v, "a string");
        case A::boolean: return v.is_boolean() ? "" : invalid_type(v, "a boolean");
        case A::number: return v.is_number() ? "" : invalid_type(v, "f64");
        case A::count:
            if (v.is_number_unsigned()) return "";
            if (v.is_number_integer() && v.get<int64_t>() >= 0) return "";
            if (v.is_number_integer()) return "invalid value: " + describe_value(v) + ", expected u64";
            return invalid_type(v, "u64");
        case A::string_list:
            if (!v.is_array()) return invalid_type(v, "a sequence");
            for (const auto& item : v)
                if (!item.is_string()) return invalid_type(item, "a string");
            return "";
    }
    return "";
}

Answer run_checked(const CommandSpec& spec, const Json& args, platform::Shell* app) {
    if (auto checked = check_arguments(spec, args); !checked) return support::err(checked.error());
    Call call{spec.name, args, app};
    try {
        return spec.operation(call);
    } catch (const std::exception& e) {  // operations answer errors; this only keeps the loop alive
        return support::err(e.what());
    }
}

}  // namespace

const std::vector<CommandSpec>& command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
    for (const auto& spec : kCommands)
        if (spec.name == name) return &spec;
    return nullptr;
}

support::Status check_arguments(const CommandSpec& spec, const Json& args) {
    for (const auto& arg : spec.args) {
        std::string key(arg.key);
        std::string detail;
        auto it = args.is_object() ? args.find(key) : args.end();
        if (it == args.end()) {
            if (arg.type == A::optional_string) continue;
            detail = "command " + std::string(spec.name) + " missing required key " + key;
        } else {
            detail = check_value(arg.type, *it);
        }
        if (!detail.empty())
            return support::err("invalid args `" + key + "` for command `" + std::string(spec.name) + "`: " + detail);
    }
    return {};
}

bool dispatch(std::string_view name, Json args, platform::Shell* app, Responder respond) {
    const CommandSpec* spec = find_command(name);
    if (!spec) return false;
    switch (spec->mode) {
        case M::main:
            respond(run_checked(*spec, args, app));
            break;
        case M::task:
            support::spawn_task(
                [spec, args = std::move(args), app, respond] { respond(run_checked(*spec, args, app)); },
                std::string(spec->name));
            break;
        case M::blocking:
            support::spawn_task(
                [spec, args = std::move(args), app, respond] {
                    if (auto checked = check_arguments(*spec, args); !checked) {
                        respond(support::err(checked.error()));
                        return;
                    }
                    // The job's own answer, or false when it could not complete.
                    auto answer = std::make_shared<Answer>(Json(false));
                    auto job = support::spawn_blocking([spec, &args, app, answer] {
                        Call call{spec->name, args, app};
                        *answer = spec->operation(call);
                    });
                    try {
                        job.get();
                    } catch (...) {
                        respond(Answer(Json(false)));
                        return;
                    }
                    respond(std::move(*answer));
                },
                std::string(spec->name));
            break;
    }
    return true;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string Call::string(std::string_view key) const { return args.at(std::string(key)).get<std::string>(); }
bool Call::boolean(std::string_view key) const { return args.at(std::string(key)).get<bool>(); }
double Call::number(std::string_view key) const { return args.at(std::string(key)).get<double>(); }
uint64_t Call::count(std::string_view key) const { return args.at(std::string(key)).get<uint64_t>(); }
std::vector<std::string> Call::strings(std::string_view key) const {
    return args.at(std::string(key)).get<std::vector<std::string>>();
}
std::optional<std::string> Call::optional_string(std::string_view key) const {
    auto it = args.find(std::string(key));
    if (it == args.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace voxtrel::dispatch
