#pragma once
// What the dictation jobs call in the recording, transcription, pill and paste modules. The
// jobs go through this table so they can be driven without a microphone; the defaults call the
// real modules.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.h"
#include "support/result.h"

namespace voxtrel::hotkey {

// A stopped recording, with the settings copied at the stop; `transcribe` turns it into the
// raw transcript (empty when nothing could be produced; the reason is then the stored error).
struct StoppedRecording {
    bool formatting_enabled = false;
    std::string formatting_prompt;
    std::vector<std::string> keywords;
    std::string language;
    std::function<std::string()> transcribe;
};

struct Pipeline {
    std::function<support::Status(platform::Shell*)> start_stream;
    // Age of the running recording, or none when no recording is held.
    std::function<std::optional<std::chrono::milliseconds>()> session_age;
    // Ends the running recording (after its tail); none when there was none.
    std::function<std::optional<StoppedRecording>()> stop_capture;
    std::function<std::string(const std::string& text, bool enabled, const std::string& prompt,
                              const std::vector<std::string>& keywords, const std::string& language)>
        format_text;
    // Stops, transcribes and cleans up the running recording (fault path of the start job).
    std::function<std::string()> stop_stream;
    // Reads and empties the last user-facing error of a recording.
    std::function<std::optional<std::string>()> take_last_transcription_error;
    std::function<void()> restore_system_audio;
    std::function<void(std::string)> set_last_transcription;
    std::function<support::Status(const std::string&)> inject_text;
    std::function<support::Status()> paste_last_transcription;
    std::function<void(platform::Shell*)> reposition_pill;
    std::function<void(platform::Shell*)> show_pill_for_recording;
};

// The table in use (a copy is taken per job, so a replacement never changes a running job).
std::shared_ptr<const Pipeline> pipeline();
// Replaces the table; nullptr restores the defaults.
void set_pipeline(std::shared_ptr<const Pipeline> replacement);
// The real modules.
Pipeline default_pipeline();

}  // namespace voxtrel::hotkey
