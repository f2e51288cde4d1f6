#pragma once
// Small commands of the app shell: the page's log line, microphone permission and probe, recent
// transcripts, windows and external links.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.h"
#include "support/result.h"

namespace voxtrel::commands {

// Logs "FRONTEND: <message>".
void frontend_log(std::string_view message);

// Microphone permission: one of "not_determined", "restricted", "denied", "authorized", "unknown".
std::string check_mic_permission();
std::string mic_status_name(int authorization);
// True when the application may use the microphone; waits at most 60 s for an answer.
bool request_mic_impl();
bool request_mic_impl(std::chrono::milliseconds limit);  // the same with another limit (tests)
// request_mic_impl on the blocking pool, waited for; a job that fails gives false.
bool request_mic_permission_internal();
// Opens the chosen (or default) microphone for max(duration, 100 ms) and counts the frames.
support::Result<uint64_t> probe_microphone_capture_impl(std::chrono::milliseconds duration);

// Recent transcripts, newest first, at most three.
void set_last_transcription_internal(std::string text);
support::Result<std::string> get_recent_transcription(size_t index);

// Windows, links, settings, microphone choice. `app` may be null (then windows do nothing).
support::Status show_window(platform::Shell* app);
support::Status hide_window(platform::Shell* app);
// Opens http, https and mailto URLs only; anything else is refused with a log line.
void open_external_url(const std::string& url);
bool is_openable_url(std::string_view url);
void open_mic_settings();
void set_selected_microphone(std::optional<std::string> name);

}  // namespace voxtrel::commands
