#pragma once
// The bridge to the system speech recogniser: plain C-callable functions over a table of
// recognition sessions, so callers hold only session ids and strings. Errors are written as
// text into a caller-owned byte buffer (the backend passes 512 zero bytes).
//
// Session ids are handed out from 1 upward and never reused; 0 means failure.
// The session functions block the calling thread (ending a session waits up to 45 s for the
// recogniser): call them from worker threads, never from the main thread.
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {

// Whether speech permission can be asked for at all (here: the on-device model is installed).
bool vx_can_request_speech_tcc(void);

// Whether the recogniser for `locale` (aliased, null or empty = "en-US") exists, is available
// and recognises on the device.
bool vx_apple_speech_is_available(const char* locale);

// Has the recogniser for `locale` get ready for a first session in the background (the
// on-device model loads); returns at once. Does nothing when it is not available.
void vx_apple_speech_prepare(const char* locale);

// -1 when permission cannot be asked for, otherwise 0 not determined, 1 denied, 2 restricted,
// 3 authorized.
int32_t vx_apple_speech_authorization_status(void);

// Asks for permission (waits at most 60 s for the answer); true when authorized.
bool vx_apple_speech_request_permission(void);

// Starts a recognition session; its id, or 0 with the reason in `error_buffer`.
// `contextual_strings` may be null; null entries are skipped.
uint64_t vx_apple_speech_start_session(const char* locale, const char* const* contextual_strings,
                                       size_t contextual_count, char* error_buffer, size_t error_size);

// Hands mono signed 16-bit samples at `sample_rate` Hz to the session; returns at once.
// Null samples or a count of 0 are accepted and do nothing. A push that fails cancels the
// session and removes it from the table: later calls with its id find no session.
bool vx_apple_speech_push_pcm(uint64_t session_id, const int16_t* samples, size_t count, uint32_t sample_rate,
                              char* error_buffer, size_t error_size);

// Ends the audio, waits (at most 45 s) for the final result, cancels the task and removes the
// session. Returns a newly allocated transcript (possibly empty, never null); release it with
// vx_apple_speech_free_string. With an empty transcript, a recognition error is written into
// the buffer.
char* vx_apple_speech_end_session(uint64_t session_id, char* error_buffer, size_t error_size);

void vx_apple_speech_free_string(char* text);  // null is ignored

// Writes `message` into `buffer` as snprintf "%s" would (cut to `size`, terminated); a message
// that is null or not valid UTF-8 writes "System speech (PocketSphinx) failed". A null buffer or size 0 writes
// nothing.
void vx_copy_error(char* buffer, size_t size, const char* message);

}  // extern "C"

// The locale identifier for a C string: null or empty gives "en-US"; "en", "pt", "yue" and "zh"
// (exact, case-sensitive) become "en-US", "pt-BR", "zh-HK" and "zh-CN"; anything else is kept.
std::string vx_locale_from_c(const char* locale);
