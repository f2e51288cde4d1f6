#pragma once
// The recording side of the dictation pipeline: the one recording that can run at a time, its
// capture buffer, the transcription settings the page pushes, the output mute while recording,
// and the transcription of a finished recording.
//
// Lock order: SESSION before SELECTED_MIC and before SYSTEM_AUDIO_MUTE_GUARD. CONFIG and the
// engines' locks are never taken while SESSION is held. The capture buffer's lock is never held
// together with another lock of this module.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apple_speech/live_recognition.h"
#include "audio_stream/conversion.h"
#include "platform/audio_input/audio_input.h"
#include "platform/shell/shell.h"
#include "support/poison_lock.h"
#include "support/result.h"

namespace voxtrel::audio_stream {

// ---- Transcription settings ------------------------------------------------------------------

struct SttConfig {
    std::string engine;    // "apple": system recogniser; "whisper": the active local model
    std::string language;  // as the page sends it; may be empty
    std::vector<std::string> keywords;
    std::string formatting_prompt;
    bool formatting_enabled = false;
};

// Replaces the whole settings value (nothing is validated); logs one line.
void set_stt_config(std::string engine, std::string language, std::vector<std::string> keywords,
                    bool formatting_enabled, std::string formatting_prompt);
std::optional<SttConfig> get_config();
// "en" before the first push; otherwise the pushed language, which may be empty.
std::string current_language();

// Input device names for the page: sorted by bytes, each once; an error only when the sound
// server did not answer in time.
support::Result<std::vector<std::string>> list_audio_devices();

// ---- Coded errors -----------------------------------------------------------------------------
// "<code>|<English message>": the page shows its own text for a code it knows.

inline constexpr std::string_view kSpeechDeniedError =
    "speech_denied|System speech (PocketSphinx) is not available. Install the Debian package pocketsphinx-en-us "
    "(sudo apt install pocketsphinx-en-us), or switch to Whisper.";
inline constexpr std::string_view kSpeechPermissionRequiredError =
    "speech_permission_required|System speech (PocketSphinx) needs permission. Grant it from "
    "Settings > Permissions before recording with it.";
inline constexpr std::string_view kSherpaNotLoadedError =
    "sherpa_not_loaded|The selected Sherpa ONNX model is not loaded. Select the model again in "
    "Settings, or restart Voxtrel.";
inline constexpr std::string_view kGemmaNotLoadedError =
    "gemma_not_loaded|The selected Gemma model is not loaded. Select the model again in Settings, "
    "or restart Voxtrel.";
inline constexpr std::string_view kWhisperNoModelError =
    "whisper_no_model|Whisper is selected but no local model is loaded. Download or select a model "
    "in Settings, or switch Engine to System speech (PocketSphinx).";
// "audio_device_lost|The microphone stopped being available during recording (<reason>). ..."
std::string device_lost_error(std::string_view reason);
// The system recogniser is authorized but has no model for the language: Linux's one is US English.
std::string speech_language_missing_error(std::string_view language);
// The system recogniser reports a status that allows no recording ("unavailable", "unknown").
std::string speech_not_ready_error(std::string_view status);

// ---- Session -----------------------------------------------------------------------------------

struct ActiveSession {
    LiveSender live_sender;                         // only with engine "apple"
    std::chrono::steady_clock::time_point started;  // platform::clock().steady_now()
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::unique_ptr<platform::InputStream> stream;  // destroying it stops capture
    std::shared_ptr<SharedCaptureBuffer> samples;
    std::optional<std::future<support::Result<std::string>>> live_worker;  // with live_sender
    uint32_t sample_rate = 0;

    ActiveSession() = default;
    ActiveSession(ActiveSession&&) = default;
    ActiveSession& operator=(ActiveSession&&) = default;
    // Closes the stream, then the live channel, so a live thread never waits forever.
    ~ActiveSession();
};

struct CapturedAudio {
    std::vector<int16_t> samples;  // mono, at sample_rate
    std::string engine;
    std::string language;
    std::vector<std::string> keywords;
    std::string formatting_prompt;
    bool formatting_enabled = false;
    std::optional<std::string> live_transcript;
    uint32_t sample_rate = 0;
};

using SessionLock = support::PoisonLock<std::optional<ActiveSession>>;
using SessionGuard = SessionLock::Guard;

// SESSION under its rule: a poisoned lock logs "audio_stream: SESSION mutex was poisoned;
// recovering" and drops the session found there (closing its stream).
SessionGuard lock_session();
// A session is stored (lock_session, look, unlock).
bool is_streaming();
// Time since the stored session's start, measured with platform::clock(); none without one.
std::optional<std::chrono::steady_clock::duration> session_age();

// Takes over a lock whose holder failed: logs "audio_stream: <name> mutex was poisoned;
// recovering" and hands the value over unchanged.
template <class T>
typename support::PoisonLock<T>::Guard lock_or_recover(support::PoisonLock<T>& lock, std::string_view name) {
    return lock.lock_recovering(std::string("audio_stream: ") + std::string(name));
}

// ---- Recording ---------------------------------------------------------------------------------

// Checks the settings and the engine, opens the selected (or default) microphone and starts
// capture; `app` receives "live-transcript" "" (may be null). The error text is plain or coded.
support::Status start_stream(platform::Shell* app);
// Ends the recording after a 650 ms tail. None without a session, for a recording under 0.1 s,
// or when no settings exist at the stop.
std::optional<CapturedAudio> stop_capture();

// ---- Last user-facing error ---------------------------------------------------------------------

void set_last_transcription_error(std::string message);
// Reads and empties it in one locked step.
std::optional<std::string> take_last_transcription_error();
void clear_last_transcription_error();
// The audio input layer's error callback: logs and stores the "audio_device_lost" error.
void report_stream_error(const std::string& error);

// ---- Finished recording -------------------------------------------------------------------------

// Pads, resamples and runs the engine the snapshot and the active model choose. Never fails: an
// empty text leaves its reason in the last transcription error.
std::string transcribe_captured(CapturedAudio captured);
// stop_capture, transcribe_captured, cleanup; empty when nothing was recording.
std::string stop_stream();
// stop_stream; a blank text answers the stored error, if any, as the failure.
support::Result<std::string> stop_dictation();

// ---- Output mute while recording ---------------------------------------------------------------

inline constexpr std::string_view kMuteSettingFile = "mute_system_audio_while_recording.txt";

bool get_mute_system_audio_while_recording();
support::Status set_mute_system_audio_during_recording(bool enabled);
support::Status set_system_output_muted(bool muted);
// Saves the output's mute state and mutes it, when the setting is on and nothing is saved yet.
void maybe_mute_system_audio_for_recording();
// Puts back the saved state, if any (also at exit). Never fails.
void restore_system_audio_after_recording();

}  // namespace voxtrel::audio_stream
