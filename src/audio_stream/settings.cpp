// The transcription settings the page pushes whole, and the device list for the page.
#include <algorithm>

#include "audio_stream/audio_stream.h"
#include "apple_speech/apple_speech.h"
#include "audio_stream/microphone.h"
#include "support/log.h"
#include "support/unicode.h"

namespace voxtrel::audio_stream {
namespace {

support::PoisonLock<std::optional<SttConfig>> CONFIG;

}  // namespace

void set_stt_config(std::string engine, std::string language, std::vector<std::string> keywords,
                    bool formatting_enabled, std::string formatting_prompt) {
    support::log_line("audio_stream: config set (engine=" + engine + ", lang=" + language + ", keywords=" +
                      std::to_string(keywords.size()) + ", formatting=" + support::log_bool(formatting_enabled) +
                      ", formatting_prompt=" + std::to_string(support::char_length(formatting_prompt)) + " chars)");
    // The first dictation with the system recogniser must not wait for its model: it loads now,
    // in the background, while the user has not started speaking yet.
    if (engine == "apple") apple_speech::prepare(language);
    SttConfig config{std::move(engine), std::move(language), std::move(keywords), std::move(formatting_prompt),
                     formatting_enabled};
    auto guard = lock_or_recover(CONFIG, "CONFIG");
    *guard = std::move(config);
}

std::optional<SttConfig> get_config() {
    auto guard = lock_or_recover(CONFIG, "CONFIG");
    return *guard;
}

std::string current_language() {
    auto guard = lock_or_recover(CONFIG, "CONFIG");
    if (!guard->has_value()) return "en";
    return (*guard)->language;
}

support::Result<std::vector<std::string>> list_audio_devices() {
    auto read = read_input_devices();
    if (!read) return support::err(read.error());
    std::vector<std::string> names = std::move(read.value());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace voxtrel::audio_stream
