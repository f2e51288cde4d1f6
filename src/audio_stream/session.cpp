// The one recording that can run at a time: start checks, device choice, capture, and the stop
// with its tail.
#include <chrono>
#include <string>

#include "apple_speech/apple_speech.h"
#include "apple_speech/live_recognition.h"
#include "audio_stream/audio_stream.h"
#include "audio_stream/microphone.h"
#include "gemma_engine/gemma_engine.h"
#include "model_manager/catalogue.h"
#include "model_manager/models_folder.h"
#include "platform/clock/clock.h"
#include "sherpa_engine/sherpa_engine.h"
#include "support/log.h"
#include "support/runtime.h"
#include "whisper_engine/whisper_engine.h"

namespace voxtrel::audio_stream {
namespace {

// SESSION holds the one active recording, or none. LAST_TRANSCRIPTION_ERROR holds the message
// waiting to be taken.
SessionLock SESSION;
support::PoisonLock<std::optional<std::string>> LAST_TRANSCRIPTION_ERROR;

using support::err;
using support::log_line;

// The capture runs on past the key release, so the last word is not cut, then the capture
// callback gets a moment to see the stop flag before its stream goes.
constexpr std::chrono::milliseconds kCaptureTail{650};
// kCaptureTail keeps capture running after the stop call. kStopSettle is the pause after the stop
// flag is set and before the stream is destroyed.
constexpr std::chrono::milliseconds kStopSettle{20};

// The permission is only logged. No status prevents an attempt to capture.
void log_mic_permission() {
    std::string status = check_mic_permission();
    if (status == "denied" || status == "restricted")
        log_line("audio_stream: mic status is " + status + "; attempting capture because TCC can be stale");
    else if (status == "not_determined")
        log_line("audio_stream: mic not_determined; attempting capture without prompting");
}

// Denied or restricted, and not_determined, each map to their own fixed error. Authorized also
// needs the configured language to be available. Any other status becomes a not-ready error that
// names it.
support::Status check_apple_speech(const SttConfig& config) {
    std::string status = apple_speech::authorization_status_name(apple_speech::authorization_status());
    log_line("audio_stream: Apple Speech authorization status=" + status);
    if (status == "denied" || status == "restricted") return err(std::string(kSpeechDeniedError));
    if (status == "not_determined") return err(std::string(kSpeechPermissionRequiredError));
    if (status == "authorized") {
        if (!apple_speech::is_available(config.language)) return err(speech_language_missing_error(config.language));
        return {};
    }
    return err(speech_not_ready_error(status));
}

// The engine follows the active model id. Sherpa needs a resident model, read under its own lock,
// which is released before returning. Gemma needs its id loaded, and every other engine is checked
// as Whisper.
support::Status check_local_model() {
    std::string id = model_manager::get_active_model_id();
    model_manager::LocalEngine engine = model_manager::local_engine_for(id);
    if (engine == model_manager::LocalEngine::sherpa) {
        bool resident = false;
        {
            auto active = sherpa_engine::lock_active_model();
            resident = active->has_value();
        }
        if (!resident) return err(std::string(kSherpaNotLoadedError));
        return {};
    }
    if (engine == model_manager::LocalEngine::gemma) {
        if (!gemma_engine::is_loaded(id)) return err(std::string(kGemmaNotLoadedError));
        return {};
    }
    if (!whisper_engine::is_loaded()) {
        log_line("audio_stream: Whisper requested but no model is loaded");
        return err(std::string(kWhisperNoModelError));
    }
    return {};
}

// Engine readiness, before SESSION is taken (the engines' locks never nest inside it).
support::Status check_engine_ready(const SttConfig& config) {
    if (config.engine == "apple") return check_apple_speech(config);
    // The engine name "whisper" covers all local engines. Engines other than "apple" and "whisper"
    // get no readiness check.
    if (config.engine == "whisper") return check_local_model();
    return {};
}

// The match is an exact name. If no device matches or the list cannot be read, the default device
// is used and the fallback is logged.
std::shared_ptr<platform::InputDevice> choose_device(platform::AudioInput& input) {
    std::optional<std::string> selected = get_selected_mic();
    if (selected) {
        auto devices = input.input_devices();
        if (devices) {
            for (auto& device : *devices) {
                auto name = device->name();
                if (name && *name == *selected) return device;
            }
        }
        log_line("audio_stream: selected device '" + *selected + "' not found, falling back to default");
    }
    return input.default_input_device();
}

// Each lambda captures the shared flag, buffer and sender by value, so they stay alive as long as
// the stream keeps the callback. An unknown format gives a null callback, which start_stream
// reports as unsupported.
platform::DataCallback data_callback(platform::SampleFormat format, uint16_t channels,
                                     std::shared_ptr<std::atomic<bool>> stop,
                                     std::shared_ptr<SharedCaptureBuffer> buffer, LiveSender sender) {
    switch (format) {
        case platform::SampleFormat::f32:
            return [=](const platform::AudioBuffer& b) {
                std::span<const float> data(static_cast<const float*>(b.data), b.frames * b.channels);
                append_f32_input(data, channels, *stop, *buffer, sender);
            };
        case platform::SampleFormat::i16:
            return [=](const platform::AudioBuffer& b) {
                std::span<const int16_t> data(static_cast<const int16_t*>(b.data), b.frames * b.channels);
                append_i16_input(data, channels, *stop, *buffer, sender);
            };
        case platform::SampleFormat::u16:
            return [=](const platform::AudioBuffer& b) {
                std::span<const uint16_t> data(static_cast<const uint16_t*>(b.data), b.frames * b.channels);
                append_u16_input(data, channels, *stop, *buffer, sender);
            };
        default:
            return nullptr;
    }
}

// A live recognition thread that will never be used: close its input and let it finish on its
// own thread, so the caller (holding SESSION) never waits for the recogniser.
void abandon_live(apple_speech::LiveRecognition live) {
    if (live.chunks) live.chunks->close_sending();
    auto worker = std::make_shared<std::future<support::Result<std::string>>>(std::move(live.transcript));
    // A future with no shared state has nothing to wait for, so no thread is spawned.
    if (!worker->valid()) return;
    support::spawn_guarded("audio_stream live cleanup", [worker] {
        try {
            // The transcript and any exception are both discarded. The thread only waits for the
            // recogniser to end.
            worker->wait();
        } catch (...) {}
    });
}

// Restores the output if this start muted it and then failed (error return or fault).
class MuteRollback {
public:
    // It is armed just before muting and disarmed only once the session is stored, so any
    // exception in between triggers a restore.
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }
    ~MuteRollback() {
        if (armed_) restore_system_audio_after_recording();
    }

private:
    bool armed_ = false;
};

}  // namespace

// The stream is destroyed first so no callback sends again. Then the channel is closed so the live
// recogniser sees the end of its input.
ActiveSession::~ActiveSession() {
    stream.reset();
    if (live_sender) live_sender->close_sending();
}

// The text before "|" is a fixed code, and the human-readable message follows it.
std::string device_lost_error(std::string_view reason) {
    return "audio_device_lost|The microphone stopped being available during recording (" + std::string(reason) +
           "). Check the device and try again.";
}

std::string speech_language_missing_error(std::string_view language) {
    return "System speech (PocketSphinx) does not have " + std::string(language) +
           " installed. The on-device recogniser knows US English only: set the language to English, or switch to "
           "Whisper.";
}

std::string speech_not_ready_error(std::string_view status) {
    return "System speech (PocketSphinx) is not ready (" + std::string(status) +
           "). Install the Debian package pocketsphinx-en-us (sudo apt install pocketsphinx-en-us), or switch to "
           "Whisper.";
}

SessionGuard lock_session() { return SESSION.lock_dropping("audio_stream: SESSION", std::nullopt); }

bool is_streaming() {
    auto session = lock_session();
    return session->has_value();
}

// The age is measured on the steady clock from the moment the session was stored.
std::optional<std::chrono::steady_clock::duration> session_age() {
    auto session = lock_session();
    if (!session->has_value()) return std::nullopt;
    return platform::clock().steady_now() - (*session)->started;
}

void set_last_transcription_error(std::string message) {
    auto last = lock_or_recover(LAST_TRANSCRIPTION_ERROR, "LAST_TRANSCRIPTION_ERROR");
    *last = std::move(message);
}

// Taking the message clears it, so each error is handed out once.
std::optional<std::string> take_last_transcription_error() {
    auto last = lock_or_recover(LAST_TRANSCRIPTION_ERROR, "LAST_TRANSCRIPTION_ERROR");
    std::optional<std::string> taken = std::move(*last);
    last->reset();
    return taken;
}

void clear_last_transcription_error() {
    auto last = lock_or_recover(LAST_TRANSCRIPTION_ERROR, "LAST_TRANSCRIPTION_ERROR");
    last->reset();
}

// The platform's stream-error callback calls this. The message is kept until the page takes it.
void report_stream_error(const std::string& error) {
    log_line("audio_stream: input stream error: " + error);
    set_last_transcription_error(device_lost_error(error));
}

// The config, permission and engine checks run before SESSION is locked. Every later failure
// returns with SESSION still empty. On those returns, live_guard abandons any live recognition,
// and the stream is released with its local.
support::Status start_stream(platform::Shell* app) {
    std::optional<SttConfig> config = get_config();
    if (!config) return err("Transcription settings are not ready yet");
    log_mic_permission();
    if (auto ready = check_engine_ready(*config); !ready) return ready;

    auto session = lock_session();
    if (session->has_value()) return err("Already recording");

    log_line("audio_stream: starting recording");
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto buffer = std::make_shared<SharedCaptureBuffer>();
    // The reserve holds 60 s at 48 kHz, so shorter recordings grow the vector without reallocating
    // on the audio thread.
    buffer->lock()->samples.reserve(kReservedSamples);

    platform::AudioInput& input = platform::audio_input();
    std::shared_ptr<platform::InputDevice> device = choose_device(input);
    if (!device) return err("No microphone input device found");
    auto device_name = device->name();
    log_line("audio_stream: device=" + (device_name ? *device_name : std::string()));

    auto stream_config = device->default_config();
    if (!stream_config) return err("No default microphone config: " + stream_config.error());
    const platform::StreamConfig cfg = *stream_config;
    const std::string format_name = platform::sample_format_name(cfg.format);
    log_line("audio_stream: input config format=" + format_name + ", channels=" + std::to_string(cfg.channels) +
             ", rate=" + std::to_string(cfg.sample_rate) + "Hz");
    {
        auto b = buffer->lock();
        // At 48000 Hz this gives 48000 × 910 = 43,680,000 samples.
        b->max_samples = static_cast<size_t>(cfg.sample_rate) * kMaxRecordingSeconds;
    }

    // The live thread is started together with its channel, before the stream, so that every
    // buffer the stream delivers reaches it and a thread that cannot start fails the recording
    // before anything (device, output mute) has been touched.
    std::optional<apple_speech::LiveRecognition> live;
    if (config->engine == "apple") {
        auto started = apple_speech::start_live_recognition(config->language, config->keywords, cfg.sample_rate);
        if (!started) return err(started.error());
        live = std::move(*started);
    }
    // On any return before the transcript is moved into the session, the guard hands the live
    // recognition to abandon_live. After live.reset() it finds nothing and does nothing.
    struct LiveGuard {
        std::optional<apple_speech::LiveRecognition>& live;
        ~LiveGuard() {
            if (live) abandon_live(std::move(*live));
        }
    } live_guard{live};
    // The same sender goes to the callback and to the session, so stop_capture can close it.
    LiveSender sender = live ? live->chunks : nullptr;

    platform::DataCallback on_data = data_callback(cfg.format, cfg.channels, stop_flag, buffer, sender);
    if (!on_data) return err("Unsupported microphone sample format: " + format_name + ". Try another input device.");
    auto stream = input.open_input_stream(*device, cfg, std::move(on_data),
                                          [](const std::string& message) { report_stream_error(message); });
    if (!stream) return err("Failed to build microphone stream: " + stream.error());
    // If play fails, the stream local is destroyed on return, which ends the capture again.
    if (auto played = (*stream)->play(); !played) return err("Failed to start microphone capture: " + played.error());

    // The output is muted only after the stream is playing, so a device failure never leaves the
    // output muted.
    MuteRollback rollback;
    rollback.arm();
    maybe_mute_system_audio_for_recording();

    if (app) {
        try {
            // An empty live transcript is sent at the start.
            app->emit("live-transcript", Json(""));
        } catch (...) {  // the page not listening is no failure of the recording
        }
    }

    ActiveSession active;
    active.live_sender = sender;
    active.stop_flag = stop_flag;
    active.stream = std::move(*stream);
    active.samples = buffer;
    if (live) {
        active.live_worker = std::move(live->transcript);
        live.reset();
    }
    active.sample_rate = cfg.sample_rate;
    active.started = platform::clock().steady_now();
    *session = std::move(active);
    // From here the mute belongs to the session, and stop_capture restores it.
    rollback.disarm();
    return {};
}

// The session is moved out and the lock released at once, so is_streaming turns false and a new
// start may proceed. Capture then runs through the tail before the stop flag is set. The call
// blocks for about 670 ms plus the wait for the live worker.
std::optional<CapturedAudio> stop_capture() {
    log_line("audio_stream: stopping capture");
    std::optional<ActiveSession> session;
    {
        auto guard = lock_session();
        session = std::move(*guard);
        guard->reset();
    }
    // With no active recording, the output mute is left untouched.
    if (!session) return std::nullopt;

    // The output is restored before the tail, so sound returns while the last 650 ms are still
    // being captured.
    restore_system_audio_after_recording();
    platform::Clock& clock = platform::clock();
    clock.sleep_for(kCaptureTail);
    session->stop_flag->store(true, std::memory_order_release);
    clock.sleep_for(kStopSettle);
    // The stream is destroyed only after the settle pause. By then any callback sees the stop flag
    // and appends nothing more.
    session->stream.reset();
    if (session->live_sender) {
        session->live_sender->close_sending();
        session->live_sender.reset();
    }

    std::vector<int16_t> samples;
    {
        bool poisoned = false;
        auto b = session->samples->lock(&poisoned);
        // A poisoned buffer still has its samples used.
        if (poisoned) log_line("audio_stream: audio buffer mutex was poisoned; using captured samples");
        // The samples are copied, because the callback's shared pointer to the buffer may still be
        // alive.
        samples = b->samples;
    }

    std::optional<std::string> live_transcript;
    // get blocks until the live recogniser has finished on the input that was closed above.
    if (session->live_worker && session->live_worker->valid()) {
        try {
            auto result = session->live_worker->get();
            if (result) live_transcript = std::move(*result);
            else log_line("audio_stream: Apple Speech live worker error: " + result.error());
        } catch (...) {
            log_line("audio_stream: Apple Speech live worker panicked");
        }
    }

    const uint32_t rate = session->sample_rate;
    const double seconds = rate ? static_cast<double>(samples.size()) / rate : 0.0;
    const double wall = std::chrono::duration<double>(clock.steady_now() - session->started).count();
    log_line("audio_stream: captured " + std::to_string(samples.size()) + " samples (" +
             support::two_decimals(seconds) + "s at " + std::to_string(rate) +
             "Hz, wall=" + support::two_decimals(wall) + "s)");
    // Anything under a tenth of a second is discarded. At 48000 Hz that is fewer than 4800
    // samples.
    if (samples.size() < rate / 10) {
        log_line("audio_stream: too short (<0.1s), skipping transcription");
        return std::nullopt;
    }
    // The config is read again at stop, so settings changed during the recording apply to this
    // transcription.
    std::optional<SttConfig> config = get_config();
    if (!config) {
        log_line("audio_stream: no config");
        return std::nullopt;
    }
    // The samples stay mono at the device rate. Padding and resampling are not applied here.
    CapturedAudio captured;
    captured.samples = std::move(samples);
    captured.engine = std::move(config->engine);
    captured.language = std::move(config->language);
    captured.keywords = std::move(config->keywords);
    captured.formatting_prompt = std::move(config->formatting_prompt);
    captured.formatting_enabled = config->formatting_enabled;
    captured.live_transcript = std::move(live_transcript);
    captured.sample_rate = rate;
    return captured;
}

}  // namespace voxtrel::audio_stream
