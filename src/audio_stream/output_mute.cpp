// Muting the system output while recording, through PulseAudio's pactl: the state found before
// the recording is saved in SYSTEM_AUDIO_MUTE_GUARD and put back at the stop.
#include "audio_stream/audio_stream.h"
#include "model_manager/models_folder.h"
#include "platform/command_runner/command_runner.h"
#include "support/log.h"
#include "support/unicode.h"

namespace voxtrel::audio_stream {
namespace {

// 0 and 1 are saved states (unmuted, muted), and 2 means nothing is saved. The guard starts with
// nothing saved.
constexpr uint8_t kNothingSaved = 2;
support::PoisonLock<uint8_t> SYSTEM_AUDIO_MUTE_GUARD{kNothingSaved};

auto lock_guard_state() { return lock_or_recover(SYSTEM_AUDIO_MUTE_GUARD, "SYSTEM_AUDIO_MUTE_GUARD"); }

// Only ASCII letters are lowered. Every other byte is kept as it is.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Output bytes as text: invalid UTF-8 becomes U+FFFD, white space trimmed.
std::string clean_output(const std::string& bytes) {
    // The round trip through UTF-32 replaces invalid UTF-8 before trimming.
    std::string text = support::to_utf8(support::to_u32(bytes));
    return std::string(support::trim(text));
}

support::Result<bool> read_output_muted() {
    // pactl runs in the C locale so its answer stays in a fixed wording. Both a run failure and a
    // non-zero exit become errors.
    auto out = platform::command_runner().run({"pactl", "get-sink-mute", "@DEFAULT_SINK@"}, platform::ProgramLocale::c);
    if (!out) return support::err("Failed to read the system output mute state: " + out.error());
    if (out->exit_status != 0)
        return support::err("Failed to read the system output mute state: " + clean_output(out->stderr_text));
    // Only the exact text "mute: yes", in any ASCII case, counts as muted. Any other output counts
    // as unmuted.
    return ascii_lower(clean_output(out->stdout_text)) == "mute: yes";
}

}  // namespace

bool get_mute_system_audio_while_recording() {
    auto value = model_manager::read_setting_file(kMuteSettingFile, "audio_stream");
    if (!value) return false;
    // Only the exact file contents "1", "on", "yes" or "true" enable muting. A missing or
    // unreadable file means off.
    return *value == "1" || *value == "on" || *value == "yes" || *value == "true";
}

// Enabling writes "1" and disabling removes the file, so a later read of the missing file gives
// off.
support::Status set_mute_system_audio_during_recording(bool enabled) {
    if (enabled) {
        if (auto saved = model_manager::write_setting_file(kMuteSettingFile, "1"); !saved)
            return support::err("Failed to save audio mute setting: " + saved.error());
        return {};
    }
    if (auto cleared = model_manager::remove_setting_file(kMuteSettingFile); !cleared)
        return support::err("Failed to clear audio mute setting: " + cleared.error());
    return {};
}

support::Status set_system_output_muted(bool muted) {
    auto out = platform::command_runner().run({"pactl", "set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"},
                                              platform::ProgramLocale::c);
    if (!out) return support::err("Failed to change the system output mute state: " + out.error());
    if (out->exit_status != 0)
        return support::err("Failed to change the system output mute state: " + clean_output(out->stderr_text));
    return {};
}

// This does nothing when the setting is off or a state is already saved, so a second start cannot
// overwrite the first saved state. The state is saved only after muting succeeded. A failed read
// or mute leaves nothing saved, so restore changes nothing.
void maybe_mute_system_audio_for_recording() {
    if (!get_mute_system_audio_while_recording()) return;
    auto state = lock_guard_state();
    if (*state != kNothingSaved) return;
    auto was_muted = read_output_muted();
    if (!was_muted) {
        support::log_line("audio_stream: failed to read system audio mute state: " + was_muted.error());
        return;
    }
    if (auto muted = set_system_output_muted(true); !muted) {
        support::log_line("audio_stream: failed to mute system audio: " + muted.error());
        return;
    }
    support::log_line(std::string("audio_stream: muted system audio for recording (was_muted=") +
                      support::log_bool(*was_muted) + ")");
    *state = *was_muted ? 1 : 0;
}

void restore_system_audio_after_recording() {
    // The guard stays held across the command: a recording starting meanwhile must read the
    // output after it has been put back, or it would save "muted" and leave the output muted.
    auto state = lock_guard_state();
    // The saved state is cleared before pactl runs, so a failed restore is logged and not tried
    // again.
    uint8_t saved = *state;
    *state = kNothingSaved;
    if (saved == kNothingSaved) return;
    const bool muted = saved == 1;
    if (auto restored = set_system_output_muted(muted); !restored)
        support::log_line("audio_stream: failed to restore system audio mute: " + restored.error());
    else
        support::log_line(std::string("audio_stream: restored system audio mute state to ") + support::log_bool(muted));
}

}  // namespace voxtrel::audio_stream
