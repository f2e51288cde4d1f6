// A finished recording to text: padding, resampling to 16 kHz, the engine the settings snapshot
// and the active model choose, and the cleanup.

#include "apple_speech/apple_speech.h"
#include "audio_stream/audio_stream.h"
#include "formatting_engine/formatting_engine.h"
#include "gemma_engine/gemma_engine.h"
#include "model_manager/catalogue.h"
#include "model_manager/models_folder.h"
#include "platform/clock/clock.h"
#include "sherpa_engine/sherpa_engine.h"
#include "support/log.h"
#include "support/unicode.h"
#include "whisper_engine/whisper_engine.h"

namespace voxtrel::audio_stream {
namespace {

using support::log_line;

// Chunk size for the buffered pass: 16000 samples per second times 0.1 s gives 1600. A 2.35 s
// recording of 37600 samples is pushed as 23 full chunks and one chunk of 800.
constexpr size_t kBufferedChunk = 1600;  // 0.1 s at 16 kHz

// Logs the prefixed error and records it as the last transcription error, where stop_dictation can
// find it. It returns an empty string, so each engine branch can assign its result straight to the
// text.
std::string fail(std::string_view log_prefix, std::string error) {
    log_line(std::string(log_prefix) + error);
    set_last_transcription_error(std::move(error));
    return {};
}

// Runs the local engine that the active model id maps to. Sherpa and Gemma take the 16 kHz int16
// samples as they are. Any other engine value falls through to whisper, which needs floats. When
// an engine fails, the text is empty and fail has recorded the error.
std::string transcribe_local(const std::vector<int16_t>& audio, const CapturedAudio& captured) {
    platform::Clock& clock = platform::clock();
    const auto started = clock.steady_now();
    const std::string id = model_manager::get_active_model_id();
    const model_manager::LocalEngine engine = model_manager::local_engine_for(id);
    std::string text;
    if (engine == model_manager::LocalEngine::sherpa) {
        log_line("audio_stream: using Sherpa ONNX engine");
        auto result = sherpa_engine::transcribe(audio, captured.language, captured.keywords);
        text = result ? std::move(*result) : fail("audio_stream: Sherpa error: ", result.error());
    } else if (engine == model_manager::LocalEngine::gemma) {
        log_line("audio_stream: using resident Gemma audio engine");
        auto result = gemma_engine::transcribe(audio, captured.keywords);
        text = result ? std::move(*result) : fail("audio_stream: Gemma error: ", result.error());
    } else {
        log_line("audio_stream: using whisper engine");
        std::vector<float> floats(audio.size());
        // Scales each sample by 1/32768 into [-1, 1): -32768 becomes -1.0 and 16384 becomes 0.5.
        for (size_t i = 0; i < audio.size(); ++i) floats[i] = static_cast<float>(audio[i]) / 32768.0f;
        auto result = whisper_engine::transcribe(floats, captured.language, captured.keywords);
        text = result ? std::move(*result) : fail("audio_stream: whisper error: ", result.error());
    }
    // Only model ids starting with "stt-" get a timing line. The time covers the engine call and,
    // for whisper, the float conversion as well.
    if (id.starts_with("stt-")) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started).count();
        log_line("audio_stream: advanced STT model " + id + " completed in " + std::to_string(ms) + "ms");
    }
    return text;
}

// One pass of the system recogniser over the whole padded, resampled recording.
std::string buffered_pass(const std::vector<int16_t>& audio, const CapturedAudio& captured) {
    constexpr std::string_view kPrefix = "audio_stream: Apple Speech error: ";
    auto session = apple_speech::start_session(captured.language, captured.keywords);
    if (!session) return fail(kPrefix, session.error());
    for (size_t at = 0; at < audio.size(); at += kBufferedChunk) {
        size_t n = std::min(kBufferedChunk, audio.size() - at);
        auto pushed =
            apple_speech::push_session_pcm(*session, std::span<const int16_t>(audio.data() + at, n), kTargetRate);
        // A failed push has cancelled the session in the bridge: nothing to end.
        if (!pushed) return fail(kPrefix, pushed.error());
    }
    auto text = apple_speech::end_session(*session);
    if (!text) return fail(kPrefix, text.error());
    return std::move(*text);  // empty without an error: the recogniser heard nothing
}

}  // namespace

// Pads the raw capture, converts it to 16 kHz, then picks where the text comes from. The "whisper"
// engine setting goes to the local model. Any other setting uses the live transcript when it has
// non-blank text, and otherwise runs the system recogniser again over the buffered audio. The last
// error is cleared first, so an error from an earlier recording is not reported for this one.
std::string transcribe_captured(CapturedAudio captured) {
    clear_last_transcription_error();
    const uint32_t rate = captured.sample_rate;
    std::vector<int16_t> padded = pad_capture(captured.samples, rate);
    // A zero rate would divide by zero, so both durations log as 0 in that case.
    const double raw_s = rate ? static_cast<double>(captured.samples.size()) / static_cast<double>(rate) : 0.0;
    const double padded_s = rate ? static_cast<double>(padded.size()) / static_cast<double>(rate) : 0.0;
    log_line("audio_stream: padding capture lead=250ms tail=1500ms raw=" + support::two_decimals(raw_s) +
             "s padded=" + support::two_decimals(padded_s) + "s");
    std::vector<int16_t> audio = resample_to_16k(padded, rate);
    // The padded copy is not needed after resampling, so its memory is released before the slow
    // transcription step.
    padded = {};

    std::string text;
    if (captured.engine == "whisper") {
        text = transcribe_local(audio, captured);
    } else if (captured.live_transcript && !support::trim(*captured.live_transcript).empty()) {
        log_line("audio_stream: using Apple Speech live transcript");
        // The live text is used untrimmed; trimming only decides whether it counts as empty.
        text = std::move(*captured.live_transcript);
    } else {
        log_line("audio_stream: Apple Speech live transcript empty; retrying buffered pass");
        text = buffered_pass(audio, captured);
    }
    log_line("audio_stream: transcript: " + std::to_string(support::char_length(text)) + " chars");
    return text;
}

// The settings fields are copied out before captured is moved into transcribe_captured, because
// the formatting step needs them afterwards. With no capture to stop, it returns an empty string
// and formats nothing.
std::string stop_stream() {
    std::optional<CapturedAudio> captured = stop_capture();
    if (!captured) return {};
    const bool formatting_enabled = captured->formatting_enabled;
    std::string formatting_prompt = captured->formatting_prompt;
    std::vector<std::string> keywords = captured->keywords;
    std::string language = captured->language;
    std::string raw = transcribe_captured(std::move(*captured));
    return formatting_engine::format_text_if_enabled(raw, formatting_enabled, formatting_prompt, keywords, language);
}

// A blank result becomes an error only when a transcription error was recorded. Blank text with no
// recorded error is returned as text.
support::Result<std::string> stop_dictation() {
    std::string text = stop_stream();
    if (support::trim(text).empty()) {
        if (auto error = take_last_transcription_error()) return support::err(std::move(*error));
    }
    return text;
}

}  // namespace voxtrel::audio_stream
