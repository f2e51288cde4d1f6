#pragma once
// Backend wrappers over the speech bridge (speech_bridge/speech_bridge.h): C strings in, error
// buffers turned into error texts, transcripts trimmed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace voxtrel::apple_speech {

// Size of the error buffers handed to the bridge.
inline constexpr size_t kErrorBufferSize = 512;

// The language code as a C string for the bridge; "en-US" when the code contains a NUL.
std::string locale_c(std::string_view language);

bool is_available(std::string_view language);

// Has the recogniser for `language` load what its first session needs, in the background.
void prepare(std::string_view language);

// The custom vocabulary as the bridge's contextual strings: each term trimmed, blank terms and
// terms containing a NUL left out. data()/size() are what the bridge call takes; valid while the
// object lives.
class ContextualStrings {
public:
    explicit ContextualStrings(const std::vector<std::string>& terms);
    ContextualStrings(const ContextualStrings&) = delete;
    ContextualStrings& operator=(const ContextualStrings&) = delete;
    const char* const* data() const { return pointers_.empty() ? nullptr : pointers_.data(); }
    size_t size() const { return pointers_.size(); }
    const std::vector<std::string>& strings() const { return strings_; }

private:
    std::vector<std::string> strings_;
    std::vector<const char*> pointers_;
};

// The text in an error buffer up to its first zero byte (invalid UTF-8 replaced), trimmed;
// `fallback` when that leaves nothing.
std::string error_from_buffer(const char* buffer, size_t size, std::string_view fallback);

// A running recognition session (the bridge's id).
struct SessionHandle {
    uint64_t id = 0;
};

// Errors: the bridge's message, else "System speech (PocketSphinx) could not start.".
support::Result<SessionHandle> start_session(std::string_view language, const std::vector<std::string>& terms);

// Errors: the bridge's message, else "System speech (PocketSphinx) could not read audio.". A failed push has
// already cancelled the session in the bridge; it must not be ended afterwards.
support::Status push_session_pcm(const SessionHandle& session, std::span<const int16_t> samples, uint32_t sample_rate);

// The trimmed transcript; empty (not an error) when the recogniser heard nothing and reported
// no error. Waits up to 45 s for the recogniser to finish.
support::Result<std::string> end_session(SessionHandle session);

// -1 "unavailable", 0 "not_determined", 1 "denied", 2 "restricted", 3 "authorized", else "unknown".
std::string authorization_status_name(int32_t status);

// The recogniser's current status code (see authorization_status_name), without a log line.
int32_t authorization_status();

// The current status's name; logs "apple_speech_authorization_status: <name>".
std::string apple_speech_authorization_status();

// Opens the place where the user manages the speech recogniser; the outcome is ignored.
void open_speech_settings();

}  // namespace voxtrel::apple_speech
