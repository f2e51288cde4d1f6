/*
 * Wraps the C speech bridge for the rest of the app. Language codes become C strings, the
 * vocabulary becomes a NUL-free C string array, and every bridge call gets a zeroed error buffer
 * whose text becomes the error message. A recognition goes start_session, then push_session_pcm
 * for each block of samples, then end_session, all keyed by the bridge's session id. The bridge's
 * numeric permission status is also mapped to names, and the settings opener leads to the
 * desktop's privacy pane.
 */
#include "apple_speech/apple_speech.h"

#include <cstring>

#include "platform/opener/opener.h"
#include "speech_bridge/speech_bridge.h"
#include "support/log.h"
#include "support/unicode.h"

namespace voxtrel::apple_speech {
namespace {

constexpr std::string_view kNoText = "System speech (PocketSphinx) returned no text.";

}  // namespace

// A NUL would silently cut the C string short, so such a code is replaced whole by "en-US"; an
// empty code passes through unchanged.
std::string locale_c(std::string_view language) {
    if (language.find('\0') != std::string_view::npos) return "en-US";
    return std::string(language);
}

bool is_available(std::string_view language) { return vx_apple_speech_is_available(locale_c(language).c_str()); }

void prepare(std::string_view language) { vx_apple_speech_prepare(locale_c(language).c_str()); }

// All strings are stored before any pointer is taken, because growing strings_ can move short
// strings and invalidate earlier c_str() pointers. For example, {" a ", "", "b"} gives "a" and
// "b", and size() is 2.
ContextualStrings::ContextualStrings(const std::vector<std::string>& terms) {
    for (const auto& term : terms) {
        std::string_view trimmed = support::trim(term);
        if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) continue;
        strings_.emplace_back(trimmed);
    }
    for (const auto& s : strings_) pointers_.push_back(s.c_str());
}

// The scan stops at `size`, so a buffer the bridge filled without a terminating zero is never read
// past its end. A buffer holding only spaces gives `fallback`.
std::string error_from_buffer(const char* buffer, size_t size, std::string_view fallback) {
    if (!buffer) return std::string(fallback);
    size_t length = 0;
    while (length < size && buffer[length] != '\0') ++length;
    std::string text = support::replace_invalid_utf8(std::string_view(buffer, length));
    std::string_view trimmed = support::trim(text);
    return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

// `locale` and `strings` must stay alive until the bridge call returns, since it receives only
// their pointers; an id of 0 signals failure.
support::Result<SessionHandle> start_session(std::string_view language, const std::vector<std::string>& terms) {
    std::string locale = locale_c(language);
    ContextualStrings strings(terms);
    // Zero-filled so that a buffer the bridge leaves untouched reads as empty and yields the
    // fallback text.
    char buffer[kErrorBufferSize] = {};
    uint64_t id = vx_apple_speech_start_session(locale.c_str(), strings.data(), strings.size(), buffer, sizeof buffer);
    if (id == 0)
        return support::err(error_from_buffer(buffer, sizeof buffer, "System speech (PocketSphinx) could not start."));
    return SessionHandle{id};
}

support::Status push_session_pcm(const SessionHandle& session, std::span<const int16_t> samples, uint32_t sample_rate) {
    char buffer[kErrorBufferSize] = {};
    if (!vx_apple_speech_push_pcm(session.id, samples.data(), samples.size(), sample_rate, buffer, sizeof buffer))
        return support::err(
            error_from_buffer(buffer, sizeof buffer, "System speech (PocketSphinx) could not read audio."));
    return {};
}

support::Result<std::string> end_session(SessionHandle session) {
    char buffer[kErrorBufferSize] = {};
    // A null result is a failure; otherwise the text is copied and converted before the bridge's
    // own free function releases it.
    char* p = vx_apple_speech_end_session(session.id, buffer, sizeof buffer);
    if (!p) return support::err(error_from_buffer(buffer, sizeof buffer, kNoText));
    std::string text = support::replace_invalid_utf8(p);
    vx_apple_speech_free_string(p);
    std::string trimmed(support::trim(text));
    if (!trimmed.empty()) return trimmed;
    // An empty transcript with an empty buffer gives exactly kNoText and counts as silence. A
    // message from the bridge, even about an empty result, is returned as an error.
    std::string e = error_from_buffer(buffer, sizeof buffer, kNoText);
    if (e == kNoText) return std::string();  // heard nothing: not a failure
    return support::err(e);
}

std::string authorization_status_name(int32_t status) {
    switch (status) {
        case -1:
            return "unavailable";
        case 0:
            return "not_determined";
        case 1:
            return "denied";
        case 2:
            return "restricted";
        case 3:
            return "authorized";
        default:
            return "unknown";
    }
}

int32_t authorization_status() { return vx_apple_speech_authorization_status(); }

// Writes a log line on every call, unlike authorization_status.
std::string apple_speech_authorization_status() {
    std::string name = authorization_status_name(authorization_status());
    support::log_line("apple_speech_authorization_status: " + name);
    return name;
}

void open_speech_settings() {
    // The desktop has no speech-recognition pane; its privacy settings are the nearest place.
    platform::opener().open_settings_pane(platform::SettingsPane::privacy, true);
}

}  // namespace voxtrel::apple_speech
