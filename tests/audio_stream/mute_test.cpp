// Output mute while recording, against a scripted pactl that models one sink's mute switch.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "audio_stream/commands.h"
#include "main/dispatcher.h"
#include "recording_fixture.h"

namespace voxtrel::audio_stream {
namespace {

using Argv = std::vector<std::string>;
using platform::CommandOutput;

// pactl over one sink. `answer` overrides what get-sink-mute prints.
struct FakeSink {
    // Guards muted and answer, since pactl calls can come from a stop running on another thread
    // while the test reads is_muted.
    std::mutex mutex;
    bool muted = false;
    // When set, get-sink-mute prints this text in place of the state kept in muted; a set still
    // updates muted.
    std::optional<std::string> answer;
    std::function<void(const Argv&)> on_set;  // runs before a set takes effect

    platform::FakeCommandRunner::Handler handler() {
        return [this](const Argv& argv) -> support::Result<CommandOutput> {
            // Only exact argument lists are answered; any other command gets exit code 1 and
            // "unexpected call".
            if (argv.size() == 3 && argv[0] == "pactl" && argv[1] == "get-sink-mute" && argv[2] == "@DEFAULT_SINK@") {
                std::lock_guard<std::mutex> l(mutex);
                return CommandOutput{0, answer ? *answer : (muted ? "Mute: yes\n" : "Mute: no\n"), ""};
            }
            if (argv.size() == 4 && argv[0] == "pactl" && argv[1] == "set-sink-mute" && argv[2] == "@DEFAULT_SINK@") {
                // The hook runs before the lock is taken, so a hook that blocks still leaves
                // get-sink-mute and is_muted answerable.
                if (on_set) on_set(argv);
                std::lock_guard<std::mutex> l(mutex);
                // Any value other than "1" unmutes.
                muted = argv[3] == "1";
                return CommandOutput{0, "", ""};
            }
            return CommandOutput{1, "", "unexpected call"};
        };
    }
    bool is_muted() {
        std::lock_guard<std::mutex> l(mutex);
        return muted;
    }
};

class MuteTest : public testing::RecordingTest {
protected:
    FakeSink sink;
    void SetUp() override {
        RecordingTest::SetUp();
        // Every pactl call in these tests goes to the sink's handler, and the runner records it
        // for call_count and calls.
        runner->set_handler(sink.handler());
        default_mic();
        // The engine name "local" gets no engine check at start, so the only part of the start
        // under test is the mute.
        set_stt_config("local", "en", {}, false, "");
    }
    void record_once() {
        ASSERT_TRUE(start_stream(nullptr));
        // 4800 samples at the default 48 kHz are 0.1 s, the minimum length, so the stop produces a
        // capture.
        push_i16(std::vector<int16_t>(4800, 1));
        (void)stop_capture();
    }
    // The setting file lives in the models folder of the temporary data directory.
    std::filesystem::path setting_path() { return data.path() / "models" / std::string(kMuteSettingFile); }
    void write_setting(const std::string& content) {
        std::filesystem::create_directories(setting_path().parent_path());
        // Binary mode writes the content byte for byte, so cases such as "yes\n" keep their
        // newline.
        std::ofstream(setting_path(), std::ios::binary) << content;
    }
};

TEST_F(MuteTest, SettingOffRunsNoCommand) {
    record_once();
    // With the setting off by default, a whole recording runs no command at all, not even the
    // read.
    EXPECT_EQ(runner->call_count(), 0u);
}

TEST_F(MuteTest, MutedDuringTheRecordingAndRestoredAfter) {
    ASSERT_TRUE(set_mute_system_audio_during_recording(true));
    voxtrel::testing::LogCapture log;
    ASSERT_TRUE(start_stream(nullptr));
    EXPECT_TRUE(sink.is_muted());
    (void)stop_capture();
    EXPECT_FALSE(sink.is_muted());
    // The order is read, mute, then a restore to the saved unmuted state.
    EXPECT_EQ(runner->calls(), (std::vector<Argv>{{"pactl", "get-sink-mute", "@DEFAULT_SINK@"},
                                                  {"pactl", "set-sink-mute", "@DEFAULT_SINK@", "1"},
                                                  {"pactl", "set-sink-mute", "@DEFAULT_SINK@", "0"}}));
    EXPECT_TRUE(log.contains("audio_stream: muted system audio for recording (was_muted=false)"));
    EXPECT_TRUE(log.contains("audio_stream: restored system audio mute state to false"));
}

TEST_F(MuteTest, ReadAnswersDecideTheSavedState) {
    ASSERT_TRUE(set_mute_system_audio_during_recording(true));
    struct Case {
        std::string answer;
        bool restored_muted;
    } cases[] = {{"Mute: yes\n", true}, {"  MUTE: YES ", true}, {"Mute: no\n", false}, {"Mute: unavailable", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // answer stays set between iterations; each case overwrites it, so the read never sees the
        // sink's own state here.
        sink.answer = c.answer;
        voxtrel::testing::LogCapture log;
        record_once();
        EXPECT_EQ(sink.is_muted(), c.restored_muted);
        EXPECT_TRUE(
            log.contains(std::string("restored system audio mute state to ") + (c.restored_muted ? "true" : "false")));
    }
}

TEST_F(MuteTest, MissingPactlSavesNothing) {
    ASSERT_TRUE(set_mute_system_audio_during_recording(true));
    // A null handler makes the fake runner report each program as missing, so the read fails with
    // "No such file or directory".
    runner->set_handler(nullptr);  // every program missing
    voxtrel::testing::LogCapture log;
    record_once();
    EXPECT_EQ(runner->call_count(), 1u);  // the read only; the stop runs nothing
    EXPECT_TRUE(
        log.contains("audio_stream: failed to read system audio mute state: Failed to read the system output mute "
                     "state: No such file or directory"));
}

TEST_F(MuteTest, SettingFileRules) {
    EXPECT_FALSE(get_mute_system_audio_while_recording());
    EXPECT_TRUE(set_mute_system_audio_during_recording(false));  // no file: still success
    ASSERT_TRUE(set_mute_system_audio_during_recording(true));
    std::ifstream in(setting_path(), std::ios::binary);
    // Turning the setting on writes exactly "1".
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1");
    struct Case {
        std::string content;
        bool on;
    } cases[] = {{"1", true},    {"on", true},    {"yes\n", true},  {" true ", true},
                 {"Yes", false}, {"TRUE", false}, {"maybe", false}, {"", false}};
    for (const auto& c : cases) {
        write_setting(c.content);
        EXPECT_EQ(get_mute_system_audio_while_recording(), c.on) << c.content;
    }
    ASSERT_TRUE(set_mute_system_audio_during_recording(false));
    // Turning the setting off deletes the file instead of writing a value into it.
    EXPECT_FALSE(std::filesystem::exists(setting_path()));
}

// A recording starting while the previous stop is still putting the output back must read the
// restored state; otherwise it saves "muted" and its own stop leaves the output muted.
TEST_F(MuteTest, StartDuringARestoreWaitsForIt) {
    ASSERT_TRUE(set_mute_system_audio_during_recording(true));
    ASSERT_TRUE(start_stream(nullptr));
    ASSERT_TRUE(sink.is_muted());

    std::mutex m;
    std::condition_variable cv;
    bool restore_running = false, let_restore_finish = false;
    // Only the restore ("0") is held; the second start's mute ("1") passes straight through. The
    // 5-second limit keeps a wrong wait from hanging the test.
    sink.on_set = [&](const Argv& argv) {
        if (argv[3] != "0") return;
        std::unique_lock<std::mutex> l(m);
        restore_running = true;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(5), [&] { return let_restore_finish; });
    };
    // The first stop runs on its own thread, so it can be held inside its restore while the test
    // goes on.
    std::thread first_stop([] { (void)stop_capture(); });
    {
        std::unique_lock<std::mutex> l(m);
        // Waits until the restore has reached pactl; muted is still true, because the hook returns
        // before it is updated.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return restore_running; }));
    }
    // The second recording's start is reduced to its mute step and runs while the restore is held.
    std::thread second_start([] { maybe_mute_system_audio_for_recording(); });
    // Gives the second start time to reach the sink; if it read the state now, it would save
    // "muted".
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> l(m);
        let_restore_finish = true;
        cv.notify_all();
    }
    first_stop.join();
    second_start.join();
    // The hook is removed before the final restore so that restore is not held.
    sink.on_set = nullptr;
    EXPECT_TRUE(sink.is_muted());  // the second recording muted again
    // Restores the state saved by the second start, which read the unmuted state after the first
    // restore finished.
    restore_system_audio_after_recording();
    EXPECT_FALSE(sink.is_muted());  // and its stop puts back the unmuted state
}

// A clock that fails when the start takes its time point: a fault after the output was muted.
class FailingClock : public platform::FakeClock {
public:
    std::chrono::steady_clock::time_point steady_now() override {
        // Throws instead of returning a time point; with the setting on, this happens after the
        // output has been muted.
        if (fail) throw std::runtime_error("clock failed");
        return FakeClock::steady_now();
    }
    bool fail = true;
};

TEST_F(MuteTest, StartThatFailsAfterMutingPutsTheOutputBackOnce) {
    ASSERT_TRUE(set_mute_system_audio_during_recording(true));
    // set_clock takes shared ownership; the reference keeps access to fail afterwards.
    auto failing_owner = std::make_shared<FailingClock>();
    FailingClock& failing = *failing_owner;
    platform::set_clock(failing_owner);
    Json args = Json::object();
    dispatch::Call call{"start_dictation", args, nullptr};
    // Goes through the dispatcher entry with empty arguments and no shell, as a start request
    // would.
    auto answer = start_dictation_command(call);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "Recording failed to start unexpectedly. Try again, or pick a different microphone in Settings.");
    EXPECT_FALSE(sink.is_muted());
    // The failed start restored the output itself, once.
    EXPECT_EQ(runner->call_count(), 3u);     // read, mute, one restore
    restore_system_audio_after_recording();  // the hotkey's fault guard restores as well: nothing left to do
    EXPECT_EQ(runner->call_count(), 3u);
    // Turned off so any later clock read in this test or in TearDown returns normally.
    failing.fail = false;
    EXPECT_FALSE(is_streaming());
    // Puts the fixture's own fake clock back in place of the failing one.
    platform::set_clock(clock_owner);
}

}  // namespace
}  // namespace voxtrel::audio_stream
