// The signal worker and the dictation jobs: key-down starts a recording on a start job,
// key-up (after a short wait for a re-press) hands it to a stop job that transcribes, cleans
// up, stores, announces and pastes the text. A heartbeat restarts a dead key tap, reports
// secure keyboard entry and ends recordings whose key release was never seen.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "hotkey/flags.h"
#include "hotkey/hotkey.h"
#include "hotkey/internal.h"
#include "hotkey/pipeline.h"
#include "platform/clock/clock.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace voxtrel::hotkey {

using support::log_line;
namespace detail {
namespace {

using namespace std::chrono_literals;

// Time between heartbeats.
constexpr auto kHeartbeat = 5s;
// A recording held this long with no key release is stopped by the heartbeat.
constexpr auto kMaxHold = 900s;
// Time a key release waits for a re-press before the recording is stopped.
constexpr auto kRepressWait = 180ms;
// Pause between announcing the text and injecting it.
constexpr auto kPasteDelay = 200ms;
// Time after which a still-running transcription is reported as backgrounded.
constexpr auto kWatchdog = 15s;

// True only when the entry is set and reports a running session.
bool has_session(const Pipeline& p) { return p.session_age && p.session_age().has_value(); }

// A clock reading before the epoch clamps to 0 rather than wrapping the unsigned value.
uint64_t wall_ms() {
    auto since = platform::clock().now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? uint64_t(ms) : 0;
}

// Always sleeps the full 15 s. It races stop_job on the shared flag: whichever sets it first wins.
// Only a watchdog win emits "transcription-backgrounded", and stop_job then logs delayed=true.
void watchdog(platform::Shell* app, std::shared_ptr<std::atomic<bool>> done) {
    platform::clock().sleep_for(kWatchdog);  // always the full time
    bool expected = false;
    if (done->compare_exchange_strong(expected, true)) {
        log_line("Transcription > 15s — backgrounding, dismissing pill");
        emit(app, "transcription-backgrounded", nullptr);
    }
}

}  // namespace

// The empty lock and unlock mean the notify cannot fall between the worker checking FN_SIGNAL
// under the mutex and starting its wait.
void wake_worker() {
    auto& wake = signal_wake();
    { std::lock_guard<std::mutex> lock(wake.mutex); }
    wake.cv.notify_all();
}

// Each pass waits until a heartbeat is due or a wake arrives, runs the heartbeat when five seconds
// have passed, then takes the pending signal. 1 means key down and 2 means key up; any other value
// is dropped. Only one pending signal is held at a time.
void run_signal_worker(const std::atomic<bool>* stop) {
    log_line("Signal worker thread started");
    auto last_heartbeat = platform::clock().steady_now();
    auto& wake = signal_wake();
    while (!(stop && stop->load())) {
        auto since = platform::clock().steady_now() - last_heartbeat;
        if (since < kHeartbeat) {
            std::unique_lock<std::mutex> lock(wake.mutex);
            // A signal already pending skips the wait entirely.
            if (FN_SIGNAL.load() == 0 && !(stop && stop->load())) wake.cv.wait_for(lock, kHeartbeat - since);
        }
        if (stop && stop->load()) break;
        // Checked again after the wait, since wakeups can come before the heartbeat is due.
        if (platform::clock().steady_now() - last_heartbeat >= kHeartbeat) {
            run_heartbeat();
            last_heartbeat = platform::clock().steady_now();
        }
        uint8_t signal = FN_SIGNAL.exchange(0, std::memory_order_acquire);
        // Signals that arrive before APP is set are consumed and dropped.
        if (signal == 0 || APP.load() == nullptr) continue;
        if (signal == 1) handle_key_down();
        else if (signal == 2) handle_key_up();
    }
}

void run_heartbeat() {
    // 1. A dead tap comes back once the X server lets us in again.
    if (!TAP_RUNNING.load()) {
        bool trusted = platform::key_tap_backend().is_trusted(false);
        if (!trusted) {
            // While trust is present but the blocked flag is set, no restart is tried. The flag
            // clears only once trust is lost, so a later grant restarts the tap.
            TAP_SIGNATURE_BLOCKED.store(false);
        } else if (!TAP_SIGNATURE_BLOCKED.load()) {
            log_line("heartbeat: tap dead + accessibility granted → restarting tap");
            start_tap_thread();
        }
    }
    // 2. Secure keyboard entry.
    bool secure = is_secure_input_active();
    // exchange returns the previous state, so the event is sent only on a change.
    if (SECURE_INPUT_WAS_ACTIVE.exchange(secure) != secure) {
        log_line(secure
                     ? "heartbeat: macOS secure input became active; the hotkey cannot see key events until it clears"
                     : "heartbeat: macOS secure input cleared; the hotkey works again");
        emit(APP.load(), "secure-input-changed", secure);
    }
    // 3. A recording whose key release was never seen ends after 900 s.
    if (FN_HELD.load()) {
        auto p = pipeline();
        std::optional<std::chrono::milliseconds> age = p->session_age ? p->session_age() : std::nullopt;
        if (age && *age > kMaxHold) {
            log_line("heartbeat: hotkey recording has run " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*age).count()) +
                     "s with no key release; stopping it");
            // FN_HELD is cleared first; otherwise handle_key_up would treat the key as still held
            // and cancel the stop.
            FN_HELD.store(false);
            send_fn_signal(2);
        }
    }
}

void handle_key_down() {
    auto p = pipeline();
    // A second key-down while recording or starting only moves the pill.
    if (has_session(*p) || STREAM_STARTING.load()) {
        log_line("FN DOWN — stream already active/starting, repositioning only");
        if (p->reposition_pill) p->reposition_pill(APP.load());
        return;
    }
    bool expected = false;
    // Only the caller that flips the flag from false to true starts a job.
    if (!STREAM_STARTING.compare_exchange_strong(expected, true)) {
        log_line("FN DOWN — stream start raced, ignoring duplicate");
        return;
    }
    // Clears any stop request left over from an earlier start.
    STOP_AFTER_START.store(false);
    log_line("FN DOWN — starting audio on background thread");
    FN_DOWN_TIME_MS.store(wall_ms());
    platform::Shell* app = APP.load();
    if (!start_thread("start job", [app] { start_job(app); })) {
        // The reset happens under the decision mutex so a concurrent key-up sees either the
        // starting state or none.
        std::lock_guard<std::mutex> lock(start_decision_mutex());
        STREAM_STARTING.store(false);
        STOP_AFTER_START.store(false);
        emit(app, "recording-error",
             "Recording failed to start unexpectedly. Try again, or pick a different microphone in Settings.");
    }
}

void handle_key_up() {
    auto p = pipeline();
    enum class Up { ignore, after_start, session } decision;
    {
        // The same mutex guards start_job's clearing of STREAM_STARTING. A key-up therefore either
        // sees the session, or sets STOP_AFTER_START before start_job reads it.
        std::lock_guard<std::mutex> lock(start_decision_mutex());
        if (has_session(*p)) {
            decision = Up::session;
        } else if (STREAM_STARTING.load()) {
            STOP_AFTER_START.store(true);
            decision = Up::after_start;
        } else {
            decision = Up::ignore;
        }
    }
    if (decision == Up::ignore) {
        log_line("FN UP — not streaming, ignoring");
        return;
    }
    if (decision == Up::after_start) {
        log_line("FN UP — stream still starting, will stop after start");
        // start_job sends signal 2 itself once the stream is up.
        return;
    }
    // If the key is pressed again within 180 ms, or a key-down is pending, the release is dropped
    // and recording continues.
    platform::clock().sleep_for(kRepressWait);
    if (FN_HELD.load() || FN_SIGNAL.load() == 1) {
        log_line("FN UP — release debounce cancelled");
        return;
    }
    uint64_t now = wall_ms(), down = FN_DOWN_TIME_MS.load();
    // A wall clock that stepped backwards yields 0 rather than wrapping.
    uint64_t held = now > down ? now - down : 0;
    log_line("FN UP — held " + std::to_string(held) + "ms, stopping audio capture");
    platform::Shell* app = APP.load();
    emit(app, "recording-stopped", nullptr);
    if (!start_thread("stop job", [app] { stop_job(app); }))
        emit(app, "recording-error", "Transcription worker crashed.");
}

void start_job(platform::Shell* app) {
    auto p = pipeline();
    try {
        support::Status started =
            p->start_stream ? p->start_stream(app) : support::Status(support::err("Recording is not available"));
        if (!started) {
            {
                std::lock_guard<std::mutex> lock(start_decision_mutex());
                STREAM_STARTING.store(false);
                STOP_AFTER_START.store(false);
            }
            log_line("Failed to start stream: " + started.error());
            emit(app, "recording-error", started.error());
            return;
        }
        {
            // The session is stored by now; a key-up decided after this sees it.
            std::lock_guard<std::mutex> lock(start_decision_mutex());
            STREAM_STARTING.store(false);
        }
        emit(app, "recording-started", nullptr);
        // The pill is shown after "recording-started" is emitted.
        if (p->show_pill_for_recording) p->show_pill_for_recording(app);
        // The exchange consumes the request. A key-up seen during startup is replayed as signal 2,
        // so it takes the normal stop path, including the re-press wait.
        if (STOP_AFTER_START.exchange(false)) {
            log_line("FN UP was received during startup — stopping after start");
            send_fn_signal(2);
        }
    } catch (...) {
        {
            // Cleared first so the next key-down is not refused as "already starting".
            std::lock_guard<std::mutex> lock(start_decision_mutex());
            STREAM_STARTING.store(false);
            STOP_AFTER_START.store(false);
        }
        // The clean-up depends on whether a session exists: stop it if it does, otherwise only
        // restore system audio.
        bool streaming = false;
        try {
            streaming = has_session(*p);
            if (streaming) {
                if (p->stop_stream) (void)p->stop_stream();
            } else if (p->restore_system_audio) {
                p->restore_system_audio();
            }
        } catch (...) {
            log_line("start job: clean-up after the failure failed too: " +
                     support::failure_text(std::current_exception()));
        }
        if (streaming) {
            log_line("Panic after capture started; stream stopped");
            emit(app, "recording-error",
                 "Recording stopped unexpectedly. Your microphone is no longer active. Please try again.");
        } else {
            log_line("Recording start panicked; hotkey state reset");
            emit(app, "recording-error",
                 "Recording failed to start unexpectedly. Try again, or pick a different microphone in Settings.");
        }
    }
}

void stop_job(platform::Shell* app) {
    auto p = pipeline();
    try {
        // With no recording, the settings below take neutral defaults and the text stays empty.
        std::optional<StoppedRecording> captured = p->stop_capture ? p->stop_capture() : std::nullopt;
        bool formatting_enabled = captured ? captured->formatting_enabled : false;
        std::string formatting_prompt = captured ? captured->formatting_prompt : std::string();
        std::vector<std::string> keywords = captured ? captured->keywords : std::vector<std::string>();
        std::string language = captured ? captured->language : std::string();

        // Shared with the watchdog; the first to set it decides whether the job counts as
        // backgrounded.
        auto done = std::make_shared<std::atomic<bool>>(false);
        if (!start_thread("transcription watchdog", [app, done] { watchdog(app, done); }))
            log_line("transcription watchdog could not be started");

        // Runs on this thread; the watchdog only reports if this takes longer than 15 s.
        std::string text = captured && captured->transcribe ? captured->transcribe() : std::string();
        // True when the watchdog already fired and dismissed the pill.
        bool delayed = done->exchange(true);

        if (!text.empty()) {
            // Without a format entry, the raw transcript is used as it is.
            std::string final_text =
                p->format_text ? p->format_text(text, formatting_enabled, formatting_prompt, keywords, language) : text;
            log_line("Injecting text (" + std::to_string(support::char_length(text)) + " raw chars -> " +
                     std::to_string(support::char_length(final_text)) +
                     " final chars, delayed=" + support::log_bool(delayed) + ")");
            // Stored before the announcement, so paste-last has the new text.
            if (p->set_last_transcription) p->set_last_transcription(final_text);
            emit(app, "dictation-complete", final_text);
            platform::clock().sleep_for(kPasteDelay);
            support::Status injected =
                p->inject_text ? p->inject_text(final_text) : support::Status(support::err("Pasting is not available"));
            if (injected) {
                log_line("Text injected OK");
            } else {
                log_line("Injection failed: " + injected.error());
                emit(app, "injection-error", injected.error());
            }
            return;
        }
        log_line("Empty transcript, nothing to inject");
        // An empty transcript reports the stored reason as "recording-error" if there is one, and
        // otherwise an empty "dictation-complete".
        std::optional<std::string> error =
            p->take_last_transcription_error ? p->take_last_transcription_error() : std::nullopt;
        if (error) emit(app, "recording-error", *error);
        else emit(app, "dictation-complete", "");
    } catch (...) {
        std::string what = support::failure_text(std::current_exception());
        // An exception without text still produces a message.
        std::string message = what.empty() ? "Transcription worker crashed." : "Transcription worker crashed: " + what;
        log_line(message);
        emit(app, "recording-error", message);
    }
}

void start_paste_last_job() {
    if (!start_thread("paste-last", [] { paste_last_job(); })) {
        // Without this the next Ctrl+Super+V press would find the paste still armed.
        PASTE_LAST_ARMED.store(false);
        log_line("paste-last hotkey failed: the paste thread could not be started");
    }
}

void paste_last_job() {
    auto p = pipeline();
    // A missing entry is logged as a failure; the job reports nothing to the page.
    support::Status pasted = p->paste_last_transcription ? p->paste_last_transcription()
                                                         : support::Status(support::err("Pasting is not available"));
    if (!pasted) log_line("paste-last hotkey failed: " + pasted.error());
}

}  // namespace detail
}  // namespace voxtrel::hotkey
