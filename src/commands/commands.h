#pragma once
// Small commands of the app shell: the page's log line, microphone permission and probe, recent
// transcripts, windows and external links.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/dispatch.h"
#include "platform/shell/shell.h"
#include "support/result.h"

namespace voxtrel::commands {

// Logs "FRONTEND: <message>".
void frontend_log(std::string_view message);

// Asking for the microphone (its current state: audio_stream::check_mic_permission).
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
// Pastes the newest recent transcript through text_injection::inject_text. With none, answers
// "No transcription has been captured yet" and leaves the clipboard untouched.
support::Status paste_last_transcription();

// Who shows the recent list and the microphone choice (the tray, once its menu is built). The
// recent listener gets the list, newest first, after every store and under the list's lock, so
// it sees the stores in the order they happened; it may be called from any thread.
void set_recent_transcripts_listener(std::function<void(const std::vector<std::string>&)> listener);
void set_microphone_choice_listener(std::function<void()> listener);

// Windows, links, settings, microphone choice. `app` may be null (then windows do nothing).
support::Status show_window(platform::Shell* app);
support::Status hide_window(platform::Shell* app);
// Opens http, https and mailto URLs only; anything else is refused with a log line.
void open_external_url(const std::string& url);
bool is_openable_url(std::string_view url);
void open_mic_settings();
void set_selected_microphone(std::optional<std::string> name);

// The page commands of this module; main's command table names them.
dispatch::Answer frontend_log_command(const dispatch::Call& call);
dispatch::Answer check_mic_permission_command(const dispatch::Call& call);
dispatch::Answer request_mic_permission_command(const dispatch::Call& call);
dispatch::Answer test_microphone_capture_command(const dispatch::Call& call);
dispatch::Answer show_window_command(const dispatch::Call& call);
dispatch::Answer hide_window_command(const dispatch::Call& call);
dispatch::Answer open_external_url_command(const dispatch::Call& call);
dispatch::Answer open_mic_settings_command(const dispatch::Call& call);
dispatch::Answer set_last_transcription_command(const dispatch::Call& call);
dispatch::Answer copy_last_transcription_command(const dispatch::Call& call);
dispatch::Answer copy_recent_transcription_command(const dispatch::Call& call);
dispatch::Answer set_selected_microphone_command(const dispatch::Call& call);
dispatch::Answer paste_last_transcription_command(const dispatch::Call& call);

}  // namespace voxtrel::commands
