// The page's commands of the recording module.
#include "audio_stream/audio_stream.h"
#include "audio_stream/microphone.h"
#include "audio_stream/commands.h"
#include "support/log.h"

namespace voxtrel::audio_stream {

// Any exception from start_stream is logged with its own text, but the page receives one fixed,
// generic message.
dispatch::Answer start_dictation_command(const dispatch::Call& call) {
    try {
        auto started = start_stream(call.app);
        if (!started) return support::err(started.error());
    } catch (const std::exception& e) {
        // start_stream has already put the output mute back on its way out.
        support::log_line(std::string("audio_stream: start_dictation failed: ") + e.what());
        return support::err(
            "Recording failed to start unexpectedly. Try again, or pick a different microphone in Settings.");
    }
    return Json(nullptr);
}

dispatch::Answer stop_dictation_command(const dispatch::Call&) {
    // A blank transcript is answered with the stored transcription error when there is one, so the
    // page sees why nothing was recognised.
    auto text = stop_dictation();
    if (!text) return support::err(text.error());
    return Json(*text);
}

dispatch::Answer set_stt_config_command(const dispatch::Call& call) {
    // All five fields are read from the call and replace the previous settings together; no field
    // keeps its old value.
    set_stt_config(call.string("engine"), call.string("language"), call.strings("keywords"),
                   call.boolean("formattingEnabled"), call.string("formattingPrompt"));
    return Json(nullptr);
}

dispatch::Answer list_audio_devices_command(const dispatch::Call&) {
    auto listed = list_audio_devices();
    if (!listed) return support::err(listed.error());
    // The names keep the order list_audio_devices returns them in.
    Json names = Json::array();
    for (auto& name : listed.value()) names.push_back(name);
    return names;
}

dispatch::Answer get_selected_microphone_command(const dispatch::Call&) {
    auto name = get_selected_mic();
    // Having no selected microphone is not an error; the page receives null.
    if (!name) return Json(nullptr);
    return Json(*name);
}

dispatch::Answer set_mute_system_audio_during_recording_command(const dispatch::Call& call) {
    // answer_of turns the Status into either a failure or a success answer.
    return dispatch::answer_of(set_mute_system_audio_during_recording(call.boolean("enabled")));
}

dispatch::Answer get_mute_system_audio_during_recording_command(const dispatch::Call&) {
    return Json(get_mute_system_audio_while_recording());
}

}  // namespace voxtrel::audio_stream
