// The signal worker and the dictation jobs on a fake clock, with a scripted recording pipeline.
#include <condition_variable>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hotkey_fixture.h"
#include "platform/clock/fake_clock.h"

namespace voxtrel::hotkey::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A recording pipeline without a microphone: the session is a start time on the fake clock.
struct FakeRecorder {
    // Guards every field below: each pipeline callback locks it, and tests lock it before reading
    // injected, stored or session directly, because the start and stop jobs write them from other
    // threads.
    std::mutex mutex;
    // Notified when start_stream enters its wait and when the gate opens, so the blocked
    // start_stream re-checks gate_open.
    std::condition_variable changed;
    // The start time on the fake clock. start_stream sets it, and stop_capture and stop_stream
    // clear it, so session_age reads exactly what the test advanced.
    std::optional<Clock::time_point> session;
    bool gate_open = true;  // start_stream waits while false
    // True only while start_stream is inside its gate wait; tests poll it to know the start job
    // has reached the pipeline before they send the key-up.
    bool in_start = false;
    std::optional<std::string> start_error;
    // With throw_after_store false, start_stream throws before any session exists; with it true,
    // the session is stored first, so the guard has to stop a stream that is already capturing.
    bool start_throws = false;
    bool throw_after_store = false;
    std::string transcript = "hello world";
    // Zero skips the sleep entirely, so transcription then adds no sleeper to the fake clock.
    std::chrono::milliseconds transcribe_takes{0};
    bool transcribe_throws = false;
    // Handed out once: take_last_transcription_error swaps it for nullopt.
    std::optional<std::string> last_error;
    std::optional<std::string> inject_error;
    std::vector<std::string> injected, stored;
    int stop_streams = 0, restores = 0;
    std::function<void()> on_session_check;  // runs once, at the next session check

    // Notifies under the lock, so a start_stream waiting in changed.wait cannot miss the change of
    // gate_open.
    void open_gate() {
        std::lock_guard<std::mutex> lock(mutex);
        gate_open = true;
        changed.notify_all();
    }
    bool has_session() {
        std::lock_guard<std::mutex> lock(mutex);
        return session.has_value();
    }

    // Builds a fresh table each call. Every callback captures this, so the recorder must outlive
    // any job still holding the table.
    std::shared_ptr<const Pipeline> table() {
        auto p = std::make_shared<Pipeline>();
        p->start_stream = [this](platform::Shell*) -> support::Status {
            std::unique_lock<std::mutex> lock(mutex);
            in_start = true;
            changed.notify_all();
            // The predicate covers spurious wakeups. With gate_open already true, the wait returns
            // at once.
            changed.wait(lock, [&] { return gate_open; });
            in_start = false;
            if (start_throws && !throw_after_store) throw std::runtime_error("device exploded");
            if (start_error) return support::err(*start_error);
            // Stamped with the globally installed fake clock, so a later clock.advance(900001ms)
            // makes session_age report exactly 900001ms.
            session = platform::clock().steady_now();
            if (start_throws) throw std::runtime_error("device exploded");
            return {};
        };
        p->session_age = [this]() -> std::optional<std::chrono::milliseconds> {
            std::function<void()> hook;
            std::optional<Clock::time_point> s;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // exchange takes the hook out under the lock, so it runs at most once.
                hook = std::exchange(on_session_check, nullptr);
                s = session;
            }
            // Runs outside the lock because a hook may call open_gate, which locks the same
            // non-recursive mutex.
            if (hook) hook();
            if (!s) return std::nullopt;
            return std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().steady_now() - *s);
        };
        p->stop_capture = [this]() -> std::optional<StoppedRecording> {
            std::lock_guard<std::mutex> lock(mutex);
            // No session means there is nothing to stop, and the caller gets nullopt.
            if (!session) return std::nullopt;
            // Cleared before returning, so a second stop_capture finds nothing.
            session.reset();
            StoppedRecording r;
            // These four values match format_text's check exactly; a "." on the result shows they
            // were carried from the recording into formatting.
            r.formatting_enabled = true;
            r.formatting_prompt = "prompt";
            r.keywords = {"Voxtrel"};
            r.language = "en";
            // Called later by the stop job. It sleeps on the fake clock for transcribe_takes, so
            // the test must advance the clock before any transcript appears.
            r.transcribe = [this] {
                if (transcribe_takes.count()) platform::clock().sleep_for(transcribe_takes);
                if (transcribe_throws) throw std::runtime_error("engine blew up");
                return transcript;
            };
            return r;
        };
        p->format_text = [](const std::string& text, bool enabled, const std::string& prompt,
                            const std::vector<std::string>& keywords, const std::string& language) {
            // Appends "." only on an exact match: "hello world" (11 chars) becomes "hello world."
            // (12 chars), the counts the first test finds in its log line. On any other input the
            // text comes back unchanged.
            return enabled && prompt == "prompt" && keywords.size() == 1 && language == "en" ? text + "." : text;
        };
        p->stop_stream = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            session.reset();
            // Counted so the fault-guard test can check how often the stream was torn down.
            ++stop_streams;
            return std::string();
        };
        p->take_last_transcription_error = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            return std::exchange(last_error, std::nullopt);
        };
        p->restore_system_audio = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            // Counted for the same check on system audio.
            ++restores;
        };
        p->set_last_transcription = [this](std::string t) {
            std::lock_guard<std::mutex> lock(mutex);
            stored.push_back(std::move(t));
        };
        p->inject_text = [this](const std::string& t) -> support::Status {
            std::lock_guard<std::mutex> lock(mutex);
            // Records the attempt before any failure, so a failed paste still shows up in
            // injected.
            injected.push_back(t);
            if (inject_error) return support::err(*inject_error);
            return {};
        };
        // Fails on every call; PasteLastFailureIsOnlyLogged depends on that.
        p->paste_last_transcription = []() -> support::Status {
            return support::err("No transcription has been captured yet");
        };
        return p;
    }
};

// Each test runs against the scripted recorder and a fake clock whose sleeps block until the test
// advances time.
class Worker : public HotkeyTest {
protected:
    void SetUp() override {
        HotkeyTest::SetUp();
        // A fixed wall time, so anything that reads the wall clock sees the same value on every
        // run.
        clock.set_wall(std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50)));
        // With blocking sleeps, each sleep_for on the fake clock waits for an advance, which lets
        // tests count sleepers and step exactly to a deadline.
        clock.set_blocking_sleeps(true);
        // Installs the fake clock for platform::clock(), which the recorder's callbacks also read.
        platform::set_clock(clock_owner);
        set_pipeline(recorder.table());
        APP = &shell;
        TAP_RUNNING = true;  // keep the heartbeat away from the tap
    }
    void TearDown() override {
        // Order matters: stop the worker, release every sleeper so job threads can finish, and
        // wait until none run before uninstalling the clock they still call.
        TAP_RUNNING = false;
        stop_worker();
        clock.set_blocking_sleeps(false);  // frees every sleeper
        eventually([] { return Threads::running.load() == 0; });
        platform::set_clock(nullptr);
        HotkeyTest::TearDown();
    }

    void start_worker() {
        // The worker polls stop_ as its stop flag.
        worker_ = std::thread([this] { detail::run_signal_worker(&stop_); });
    }
    void stop_worker() {
        if (!worker_.joinable()) return;
        // The flag is set before the wake, so the woken worker sees it and leaves its loop before
        // join.
        stop_ = true;
        // A worker blocked in a fake-clock sleep could not otherwise return to check the flag.
        clock.set_blocking_sleeps(false);
        detail::wake_worker();
        worker_.join();
    }
    bool logged(const std::string& line) {
        return eventually([&] { return log.contains(line); });
    }
    bool emitted(const std::string& event) {
        return eventually([&] {
            for (auto& e : shell.event_names())
                if (e == event) return true;
            return false;
        });
    }
    // Counts at a single moment without waiting; used to check that an event is absent.
    int count_event(const std::string& event) {
        int n = 0;
        for (auto& e : shell.event_names()) n += e == event;
        return n;
    }
    Json payload_of(const std::string& event) {
        for (auto& e : shell.emitted())
            if (e.event == event) return e.payload;
        // A placeholder that no real payload matches, so a missing event fails the comparison
        // instead of passing silently.
        return Json("<missing>");
    }
    // Presses the hotkey the way the tap does and waits until the recording runs.
    void press_and_record() {
        // FN_HELD is set before the signal, in the same order the tap uses.
        FN_HELD = true;
        send_fn_signal(1);
        ASSERT_TRUE(emitted("recording-started"));
        // Waits for the start to finish, so the session exists before the test moves the clock.
        ASSERT_TRUE(eventually([] { return !STREAM_STARTING.load(); }));
    }
    void release() {
        FN_HELD = false;
        send_fn_signal(2);
    }

    std::shared_ptr<platform::FakeClock> clock_owner = std::make_shared<platform::FakeClock>();
    // Declared after clock_owner, so it binds to an object already constructed.
    platform::FakeClock& clock = *clock_owner;
    FakeRecorder recorder;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

// Trace: the key is held for 1500ms, then the 180ms re-press wait passes, giving "held 1680ms";
// the transcript then becomes "hello world.".
TEST_F(Worker, PressAndReleaseRecordsTranscribesAndPastes) {
    start_worker();
    press_and_record();
    EXPECT_TRUE(logged("FN DOWN — starting audio on background thread"));
    clock.advance(1500ms);
    release();
    // The worker's only sleeper is the re-press wait; advancing before it sleeps would skip past
    // its deadline.
    ASSERT_TRUE(clock.wait_for_sleepers(1, 3000ms));  // the re-press wait
    clock.advance(180ms);
    ASSERT_TRUE(emitted("dictation-complete"));
    EXPECT_TRUE(logged("FN UP — held 1680ms, stopping audio capture"));
    EXPECT_EQ(payload_of("dictation-complete"), "hello world.");
    EXPECT_TRUE(logged("Injecting text (11 raw chars -> 12 final chars, delayed=false)"));
    // the paste waits 200 ms after the announcement
    ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 2; }));  // watchdog + paste delay
    // The announcement has been made, but the paste still sleeps its 200ms.
    EXPECT_TRUE(recorder.injected.empty());
    clock.advance(200ms);
    EXPECT_TRUE(logged("Text injected OK"));
    // Locked because the stop job's thread wrote these vectors.
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.injected, std::vector<std::string>{"hello world."});
    EXPECT_EQ(recorder.stored, std::vector<std::string>{"hello world."});
    EXPECT_EQ(shell.event_names(),
              (std::vector<std::string>{"recording-started", "recording-stopped", "dictation-complete"}));
}

TEST_F(Worker, QuickRepressWithinTheWaitKeepsRecording) {
    start_worker();
    press_and_record();
    release();
    ASSERT_TRUE(clock.wait_for_sleepers(1, 3000ms));
    // 100ms plus the 80ms below lands exactly on the 180ms deadline, with the re-press in between.
    clock.advance(100ms);
    FN_HELD = true;  // pressed again inside the 180 ms
    send_fn_signal(1);
    clock.advance(80ms);
    EXPECT_TRUE(logged("FN UP — release debounce cancelled"));
    EXPECT_TRUE(logged("FN DOWN — stream already active/starting, repositioning only"));
    EXPECT_TRUE(recorder.has_session());
    EXPECT_EQ(count_event("recording-stopped"), 0);
    EXPECT_EQ(count_event("recording-started"), 1);
}

// The key-up waits 180 ms for a re-press: one millisecond either side of it.
struct RepressCase {
    std::chrono::milliseconds after_key_up;
    bool inside_the_wait;
};

// gtest prints this for the parameter in failure messages.
void PrintTo(const RepressCase& c, std::ostream* os) {
    *os << "re-press " << c.after_key_up.count() << " ms after the key-up (" << (c.inside_the_wait ? "inside" : "after")
        << " the wait)";
}

class RepressWait : public Worker, public ::testing::WithParamInterface<RepressCase> {};

TEST_P(RepressWait, OnlyARepressInsideThe180msKeepsTheRecording) {
    const RepressCase& c = GetParam();
    start_worker();
    press_and_record();
    release();
    ASSERT_TRUE(clock.wait_for_sleepers(1, 3000ms));
    clock.advance(c.after_key_up);
    if (c.inside_the_wait) {
        // The worker still sleeps: give it real time to show otherwise before pressing again.
        EXPECT_FALSE(eventually([&] { return count_event("recording-stopped") > 0; }, 150ms))
            << "the re-press wait ended before " << c.after_key_up.count() << " ms";
        FN_HELD = true;
        send_fn_signal(1);
        // Finishes the wait exactly at 180ms: for 179ms the remaining step is 1ms.
        clock.advance(180ms - c.after_key_up);
        EXPECT_TRUE(logged("FN UP — release debounce cancelled"));
        EXPECT_TRUE(recorder.has_session());
        EXPECT_EQ(count_event("recording-stopped"), 0);
    } else {
        // At 181ms the wait has already run out before any re-press, so the recording stops and
        // transcribes.
        ASSERT_TRUE(emitted("recording-stopped")) << "the re-press wait outlasted " << c.after_key_up.count() << " ms";
        ASSERT_TRUE(emitted("dictation-complete"));
        EXPECT_FALSE(log.contains("FN UP — release debounce cancelled"));
    }
}

INSTANTIATE_TEST_SUITE_P(AroundTheWait, RepressWait,
                         ::testing::Values(RepressCase{179ms, true}, RepressCase{181ms, false}), [](const auto& info) {
                             return "at_" + std::to_string(info.param.after_key_up.count()) + "ms";
                         });

TEST_F(Worker, KeyUpDuringTheStartStopsAfterIt) {
    // The closed gate keeps the start job blocked inside start_stream. The empty transcript takes
    // the stop job down its nothing-to-inject path.
    recorder.gate_open = false;
    recorder.transcript = "";
    start_worker();
    FN_HELD = true;
    send_fn_signal(1);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.in_start;
    }));
    release();
    EXPECT_TRUE(logged("FN UP — stream still starting, will stop after start"));
    // The key-up only records that the stop must wait for the start to finish.
    EXPECT_TRUE(STOP_AFTER_START.load());
    // Letting the start finish makes it see STOP_AFTER_START and run the stop, which then takes
    // the usual 180ms re-press wait.
    recorder.open_gate();
    EXPECT_TRUE(logged("FN UP was received during startup — stopping after start"));
    ASSERT_TRUE(clock.wait_for_sleepers(1, 3000ms));
    clock.advance(180ms);
    ASSERT_TRUE(emitted("dictation-complete"));
    EXPECT_TRUE(logged("Empty transcript, nothing to inject"));
    EXPECT_EQ(payload_of("dictation-complete"), "");
    EXPECT_EQ(shell.event_names(),
              (std::vector<std::string>{"recording-started", "recording-stopped", "dictation-complete"}));
    EXPECT_FALSE(recorder.has_session());
}

// The start job stores its session and clears STREAM_STARTING between the key-up's two looks:
// the key-up must still stop the recording.
TEST_F(Worker, KeyUpRacingTheEndOfTheStartIsNotLost) {
    recorder.gate_open = false;
    start_worker();
    FN_HELD = true;
    send_fn_signal(1);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.in_start;
    }));
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.on_session_check = [&] {  // right after the key-up found no session
            recorder.open_gate();
            // Holds the key-up's thread, for at most 300ms of real time, until the start job has
            // stored its session and cleared STREAM_STARTING. That forces the interleaving
            // described above.
            eventually([] { return !STREAM_STARTING.load(); }, 300ms);
        };
    }
    release();
    ASSERT_TRUE(emitted("recording-started"));
    ASSERT_TRUE(clock.wait_for_sleepers(1, 3000ms));
    clock.advance(180ms);
    EXPECT_TRUE(emitted("recording-stopped"));
    // That line would mean the key-up lost the race and the recording kept running.
    EXPECT_FALSE(log.contains("FN UP — not streaming, ignoring"));
    EXPECT_TRUE(eventually([&] { return !recorder.has_session(); }));
}

TEST_F(Worker, KeyUpWithNothingRecordingIsIgnored) {
    start_worker();
    release();
    EXPECT_TRUE(logged("FN UP — not streaming, ignoring"));
    EXPECT_TRUE(shell.event_names().empty());
}

TEST_F(Worker, SignalsBeforeTheAppHandleAreDropped) {
    // Cleared after SetUp, so the worker runs without an app handle.
    APP = nullptr;
    start_worker();
    FN_HELD = true;
    send_fn_signal(1);
    // The signal is still consumed, even with no app handle to act on it.
    EXPECT_TRUE(eventually([] { return FN_SIGNAL.load() == 0; }));
    detail::wake_worker();
    // An absence cannot be polled for, so the worker gets a fixed slice of real time before the
    // log is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(log.contains("FN DOWN"));
    EXPECT_FALSE(STREAM_STARTING.load());
}

TEST_F(Worker, FailedStartIsReportedAndResetsTheFlags) {
    recorder.start_error = "whisper_no_model|Whisper is selected but no local model is loaded.";
    start_worker();
    FN_HELD = true;
    send_fn_signal(1);
    ASSERT_TRUE(emitted("recording-error"));
    // The whole string, code and message, is the payload.
    EXPECT_EQ(payload_of("recording-error"), *recorder.start_error);
    EXPECT_TRUE(logged("Failed to start stream: whisper_no_model|"));
    EXPECT_FALSE(STREAM_STARTING.load());
    EXPECT_FALSE(STOP_AFTER_START.load());
}

TEST_F(Worker, HeartbeatStopsOnlyAfterMoreThan900Seconds) {
    struct Case {
        std::chrono::milliseconds age;
        bool stops;
    };
    // One millisecond either side of the limit: 900000ms keeps the recording, while 900001ms
    // clears FN_HELD and posts the release signal 2.
    for (Case c : {Case{900000ms, false}, Case{900001ms, true}}) {
        SCOPED_TRACE(c.age.count());
        {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            // Reset every round, so the age equals exactly that round's advance.
            recorder.session = clock.steady_now();
        }
        clock.advance(c.age);
        FN_HELD = true;
        FN_SIGNAL = 0;
        detail::run_heartbeat();
        EXPECT_EQ(FN_HELD.load(), !c.stops);
        EXPECT_EQ(FN_SIGNAL.load(), c.stops ? 2 : 0);
    }
    EXPECT_TRUE(logged("heartbeat: hotkey recording has run 900s with no key release; stopping it"));
    // not held: never stopped by the heartbeat
    FN_HELD = false;
    FN_SIGNAL = 0;
    // A whole hour with the key not held still produces no signal.
    clock.advance(3600s);
    detail::run_heartbeat();
    EXPECT_EQ(FN_SIGNAL.load(), 0);
}

TEST_F(Worker, HeartbeatEvery5SecondsReportsSecureInputChanges) {
    start_worker();
    backend.secure = true;
    ASSERT_TRUE(logged("Signal worker thread started"));
    // The worker has to be woken after each advance to re-check the heartbeat: at 4999ms nothing
    // is due, and 1ms more reaches the 5s interval.
    clock.advance(4999ms);
    detail::wake_worker();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count_event("secure-input-changed"), 0);
    clock.advance(1ms);
    detail::wake_worker();
    ASSERT_TRUE(emitted("secure-input-changed"));
    EXPECT_EQ(payload_of("secure-input-changed"), true);
    EXPECT_TRUE(logged("heartbeat: macOS secure input became active"));
    backend.secure = false;
    clock.advance(5s);
    detail::wake_worker();
    EXPECT_TRUE(eventually([&] { return count_event("secure-input-changed") == 2; }));
    EXPECT_TRUE(logged("heartbeat: macOS secure input cleared; the hotkey works again"));
    // Secure input is unchanged here, so no third event follows; the event reports only
    // transitions.
    clock.advance(5s);
    detail::wake_worker();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count_event("secure-input-changed"), 2);
}

class Watchdog : public Worker, public ::testing::WithParamInterface<int> {};

TEST_P(Watchdog, BackgroundsOnlyTranscriptionsLongerThan15Seconds) {
    const int seconds = GetParam();
    // 14 stays under the 15s watchdog and 20 passes it, so the two parameters cover one case each.
    const bool late = seconds > 15;
    recorder.transcribe_takes = std::chrono::seconds(seconds);
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        // A session must exist, or stop_capture returns nothing and no transcription runs.
        recorder.session = clock.steady_now();
    }
    Threads::start("test stop job", [this] { detail::stop_job(&shell); });
    // The 15s watchdog and the transcription's own sleep.
    ASSERT_TRUE(clock.wait_for_sleepers(2, 3000ms));  // watchdog + transcription
    if (late) {
        clock.advance(15s);
        ASSERT_TRUE(emitted("transcription-backgrounded"));
        EXPECT_TRUE(logged("Transcription > 15s — backgrounding, dismissing pill"));
        // For 20s: 15s fires the watchdog, and the remaining 5s ends transcription.
        clock.advance(std::chrono::seconds(seconds - 15));
    } else {
        clock.advance(std::chrono::seconds(seconds));
    }
    ASSERT_TRUE(emitted("dictation-complete"));
    // Late: only the paste delay sleeps, since the watchdog is done. Quick: the watchdog, 14s into
    // its 15s, sleeps next to the paste delay.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() >= (late ? 1u : 2u); }));
    clock.advance(1s);  // the paste delay, and the watchdog's 15 s for the quick case
    EXPECT_TRUE(logged("Text injected OK"));
    EXPECT_TRUE(logged(std::string("delayed=") + (late ? "true" : "false")));
    EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
    EXPECT_EQ(count_event("transcription-backgrounded"), late ? 1 : 0);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.injected.size(), 1u);  // pasted also when late
}
INSTANTIATE_TEST_SUITE_P(Durations, Watchdog, ::testing::Values(14, 20));

TEST_F(Worker, EmptyTranscriptReportsTheStoredError) {
    recorder.transcript = "";
    const std::string error = "audio_device_lost|The microphone stopped being available during recording (gone).";
    recorder.last_error = error;
    recorder.session = clock.steady_now();
    // Sleeps return at once, so stop_job runs to its end right here on the test thread.
    clock.set_blocking_sleeps(false);
    Threads::skip["transcription watchdog"] = true;  // tested on its own below
    detail::stop_job(&shell);
    EXPECT_EQ(shell.event_names(), std::vector<std::string>{"recording-error"});
    EXPECT_EQ(payload_of("recording-error"), error);
    // Taking the error empties it, so it is reported once.
    EXPECT_FALSE(recorder.last_error.has_value());  // taken
}

TEST_F(Worker, FailedPasteIsReportedAfterTheAnnouncement) {
    recorder.inject_error = "Failed to copy text to clipboard";
    recorder.session = clock.steady_now();
    clock.set_blocking_sleeps(false);
    Threads::skip["transcription watchdog"] = true;  // tested on its own below
    detail::stop_job(&shell);
    // The announcement comes first and the paste failure follows it.
    EXPECT_EQ(shell.event_names(), (std::vector<std::string>{"dictation-complete", "injection-error"}));
    EXPECT_EQ(payload_of("injection-error"), "Failed to copy text to clipboard");
    EXPECT_TRUE(logged("Injection failed: Failed to copy text to clipboard"));
}

TEST_F(Worker, FaultGuardsResetTheFlagsAndReport) {
    clock.set_blocking_sleeps(false);
    struct Case {
        bool after_store;
        const char* line;
        const char* message;
    };
    for (Case c :
         {Case{false, "Recording start panicked; hotkey state reset",
               "Recording failed to start unexpectedly. Try again, or pick a different microphone in Settings."},
          Case{true, "Panic after capture started; stream stopped",
               "Recording stopped unexpectedly. Your microphone is no longer active. Please try again."}}) {
        SCOPED_TRACE(c.line);
        // A fresh shell for each case, so each case's events are checked on their own.
        platform::FakeShell app;
        recorder.start_throws = true;
        recorder.throw_after_store = c.after_store;
        // Both flags are preset, so the test can see that the guard clears them.
        STREAM_STARTING = true;
        STOP_AFTER_START = true;
        // Called on the test thread, so the guard's effects are visible right after it returns.
        detail::start_job(&app);
        EXPECT_FALSE(STREAM_STARTING.load());
        EXPECT_FALSE(STOP_AFTER_START.load());
        EXPECT_TRUE(logged(c.line));
        ASSERT_EQ(app.event_names(), std::vector<std::string>{"recording-error"});
        EXPECT_EQ(app.emitted()[0].payload, c.message);
        EXPECT_FALSE(recorder.has_session());
    }
    // Totals over both cases.
    EXPECT_EQ(recorder.restores, 1);
    EXPECT_EQ(recorder.stop_streams, 1);

    // the stop job's guard
    Threads::skip["transcription watchdog"] = true;
    // The transcription throws inside the stop job, whose guard reports the message with its
    // prefix.
    recorder.transcribe_throws = true;
    recorder.session = clock.steady_now();
    detail::stop_job(&shell);
    EXPECT_EQ(shell.event_names(), std::vector<std::string>{"recording-error"});
    EXPECT_EQ(payload_of("recording-error"), "Transcription worker crashed: engine blew up");
    EXPECT_TRUE(logged("Transcription worker crashed: engine blew up"));
}

TEST_F(Worker, PasteLastFailureIsOnlyLogged) {
    // The table's paste-last callback always fails; the failure goes only to the log, and no event
    // is emitted.
    detail::paste_last_job();
    EXPECT_TRUE(logged("paste-last hotkey failed: No transcription has been captured yet"));
    EXPECT_TRUE(shell.event_names().empty());
}

}  // namespace
}  // namespace voxtrel::hotkey::testing
