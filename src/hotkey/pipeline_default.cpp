// The dictation jobs' calls into the other modules.
#include <memory>

#include "audio_stream/audio_stream.h"
#include "commands/commands.h"
#include "formatting_engine/formatting_engine.h"
#include "hotkey/pill.h"
#include "hotkey/pipeline.h"
#include "text_injection/text_injection.h"

namespace voxtrel::hotkey {

// Builds a fresh table whose entries forward to the real modules. pipeline() calls it on its first
// read and after a reset.
Pipeline default_pipeline() {
    Pipeline p;
    p.start_stream = [](platform::Shell* app) { return audio_stream::start_stream(app); };
    // Converted to milliseconds; an absent age means no session is held.
    p.session_age = []() -> std::optional<std::chrono::milliseconds> {
        auto age = audio_stream::session_age();
        if (!age) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(*age);
    };
    p.stop_capture = []() -> std::optional<StoppedRecording> {
        // No captured recording means no StoppedRecording, so stop_job takes its empty-transcript
        // path.
        std::optional<audio_stream::CapturedAudio> captured = audio_stream::stop_capture();
        if (!captured) return std::nullopt;
        StoppedRecording r;
        r.formatting_enabled = captured->formatting_enabled;
        r.formatting_prompt = captured->formatting_prompt;
        r.keywords = captured->keywords;
        r.language = captured->language;
        // The settings are copied out first, then the captured audio moves into shared storage so
        // the std::function stays copyable.
        auto audio = std::make_shared<audio_stream::CapturedAudio>(std::move(*captured));
        // The held audio is moved into transcribe_captured, so stop_job calls this once.
        r.transcribe = [audio] { return audio_stream::transcribe_captured(std::move(*audio)); };
        return r;
    };
    p.format_text = [](const std::string& text, bool enabled, const std::string& prompt,
                       const std::vector<std::string>& keywords, const std::string& language) {
        return formatting_engine::format_text_if_enabled(text, enabled, prompt, keywords, language);
    };
    p.stop_stream = [] { return audio_stream::stop_stream(); };
    p.take_last_transcription_error = [] { return audio_stream::take_last_transcription_error(); };
    p.restore_system_audio = [] { audio_stream::restore_system_audio_after_recording(); };
    p.set_last_transcription = [](std::string text) { commands::set_last_transcription_internal(std::move(text)); };
    p.inject_text = [](const std::string& text) { return text_injection::inject_text(text); };
    p.paste_last_transcription = [] { return commands::paste_last_transcription(); };
    // The pill entries forward to the pill module, so a test table can replace them and run
    // without windows.
    p.reposition_pill = [](platform::Shell* app) { reposition_pill_main_thread(app); };
    p.show_pill_for_recording = [](platform::Shell* app) { show_pill_for_recording(app); };
    return p;
}

}  // namespace voxtrel::hotkey
