// The PulseAudio capture layer against the headless server: the virtual microphone "vmic" fed by
// the null sink "micfeed". Sources loaded here get names of their own, so the shared "vmic" is
// never touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <thread>

#include "platform/audio_input/pulse_audio_input.h"
#include "platform/mic_permission/mic_permission.h"
#include "test_support/nobody.h"
#include "test_support/warm_source.h"
#include "test_support/temp_dir.h"

using namespace voxtrel;
using namespace std::chrono_literals;
using platform::SampleFormat;

// Returns a running count of thread starts; polls_start_no_thread reads it before and after an
// action, and the difference is the number of threads started in between.
extern "C" int thread_starts(void);  // thread_starts.c

namespace {

std::string run(const std::string& command) { return voxtrel::testing::command_output(command); }

// A real (non-monitor) source of its own, removed at the end unless the test removed it.
class ScopedSource {
public:
    // pactl prints the new module's index on success, which module_ keeps for unloading; `extra`
    // is spliced into the argument list as is, e.g. "format=s32le rate=48000 channels=1".
    ScopedSource(const std::string& name, const std::string& description, const std::string& extra = "") {
        module_ = run("pactl load-module module-remap-source source_name=" + name + " master=micfeed.monitor " + extra +
                      " source_properties=device.description=" + description);
    }
    ~ScopedSource() { unload(); }
    // Clearing module_ after unloading keeps the destructor from unloading again after a test has
    // already called this.
    void unload() {
        if (!module_.empty()) run("pactl unload-module " + module_);
        module_.clear();
    }
    // Any pactl output other than digits, such as an error message, counts as failure.
    bool ok() const { return !module_.empty() && module_.find_first_not_of("0123456789") == std::string::npos; }

private:
    std::string module_;
};

std::shared_ptr<platform::InputDevice> find_device(platform::AudioInput& input, const std::string& name) {
    auto devices = input.input_devices();
    if (!devices) return nullptr;
    for (auto& d : devices.value()) {
        auto n = d->name();
        if (n && n.value() == name) return d;
    }
    return nullptr;
}

class PulseAudioInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!voxtrel::testing::desktop_available()) GTEST_SKIP() << "needs the headless desktop";
        voxtrel::testing::WarmMicFeed::ensure();
    }
    // Made when the fixture is built, before SetUp, so it exists even for skipped tests.
    std::shared_ptr<platform::AudioInput> input = platform::make_pulse_audio_input();
};

}  // namespace

TEST_F(PulseAudioInputTest, ListsRealSourcesOnlyAndTheDefaultWithItsSampleSpec) {
    ASSERT_TRUE(platform::pulse_server_reachable());
    auto devices = input->input_devices();
    ASSERT_TRUE(devices.ok()) << devices.error();
    std::vector<std::string> names;
    for (auto& d : devices.value()) names.push_back(d->name().ok() ? d->name().value() : "?");
    EXPECT_NE(std::find(names.begin(), names.end(), "VirtualMic"), names.end());
    // Monitor sources of sinks carry "Monitor" in their description, so any name with it means a
    // monitor was listed.
    for (auto& n : names) EXPECT_EQ(n.find("Monitor"), std::string::npos) << n;  // monitors of sinks

    auto def = input->default_input_device();
    ASSERT_TRUE(def);
    EXPECT_EQ(def->name().value(), "VirtualMic");
    auto config = def->default_config();
    ASSERT_TRUE(config.ok()) << config.error();
    // "s16le 2ch 44100Hz" as the server reports it
    std::string spec = run("pactl list sources | grep -A6 'Name: vmic$' | sed -n 's/.*Sample Specification: //p'");
    char fmt[32] = {};
    unsigned ch = 0, rate = 0;
    // E.g. "s16le 2ch 44100Hz" yields fmt "s16le", ch 2, rate 44100; s16le must map to i16 and any
    // other server format to f32.
    ASSERT_EQ(std::sscanf(spec.c_str(), "%31s %uch %uHz", fmt, &ch, &rate), 3) << spec;
    EXPECT_EQ(config->channels, ch);
    EXPECT_EQ(config->sample_rate, rate);
    EXPECT_EQ(config->format, std::string(fmt) == "s16le" ? SampleFormat::i16 : SampleFormat::f32);
}

TEST_F(PulseAudioInputTest, ThirtyTwoBitSourceIsReportedAndCapturedAsF32) {
    // A mono 48 kHz signed 32-bit source, which the layer is expected to present as f32.
    ScopedSource source("voxtrel_test_s32", "Voxtrel32", "format=s32le rate=48000 channels=1");
    ASSERT_TRUE(source.ok());
    auto device = find_device(*input, "Voxtrel32");
    ASSERT_TRUE(device);
    auto config = device->default_config();
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->format, SampleFormat::f32);
    EXPECT_EQ(config->sample_rate, 48000u);
    EXPECT_EQ(config->channels, 1);

    std::atomic<size_t> frames{0};
    std::atomic<bool> wrong_format{false};
    auto stream = input->open_input_stream(
        *device, *config,
        [&](const platform::AudioBuffer& b) {
            if (b.format != SampleFormat::f32 || b.channels != 1) wrong_format = true;
            frames += b.frames;
        },
        nullptr);
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE(stream.value()->play().ok());
    std::this_thread::sleep_for(500ms);
    // Destroying the stream stops callbacks, so the counters read below no longer change.
    stream.value().reset();
    EXPECT_FALSE(wrong_format);
    // Half a second at 48000 Hz is 24000 frames; the bounds 14400..38400 allow for start-up
    // latency and buffering.
    EXPECT_GT(frames.load(), 48000u * 3 / 10);
    EXPECT_LT(frames.load(), 48000u * 8 / 10);
}

TEST_F(PulseAudioInputTest, StreamDeliversAtTheDeviceRateOnlyWhilePlayingAndInU16WhenAsked) {
    auto device = input->default_input_device();
    ASSERT_TRUE(device);
    auto config = device->default_config().value();
    // Asks for u16 even though the device's own default format differs, so the layer must convert.
    config.format = SampleFormat::u16;
    std::mutex m;
    size_t frames = 0;
    bool off_centre = false;  // silence in u16 sits at 0x8000
    auto stream = input->open_input_stream(
        *device, config,
        [&](const platform::AudioBuffer& b) {
            std::lock_guard<std::mutex> l(m);
            frames += b.frames;
            // Samples are interleaved, so a buffer holds frames * channels of them.
            auto* s = static_cast<const uint16_t*>(b.data);
            // The feed is expected to be silent; 0x7f00..0x8100 allows 256 either side of the u16
            // midpoint.
            for (size_t i = 0; i < b.frames * b.channels; ++i) off_centre |= s[i] < 0x7f00 || s[i] > 0x8100;
        },
        nullptr);
    ASSERT_TRUE(stream.ok()) << stream.error();
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(frames, 0u) << "a stream delivers nothing before play()";
    }
    ASSERT_TRUE(stream.value()->play().ok());
    std::this_thread::sleep_for(1000ms);
    ASSERT_TRUE(stream.value()->pause().ok());
    size_t after_pause;
    {
        std::lock_guard<std::mutex> l(m);
        after_pause = frames;
    }
    // One second of play at e.g. 44100 Hz must give 35280..57330 frames.
    EXPECT_GT(after_pause, config.sample_rate * 8 / 10);
    EXPECT_LT(after_pause, config.sample_rate * 13 / 10);
    EXPECT_FALSE(off_centre);
    std::this_thread::sleep_for(300ms);
    // The lock stays held to the end of the test, so the callback cannot change frames during the
    // last check.
    std::lock_guard<std::mutex> l(m);
    // At 44100 Hz fewer than 4410 frames may arrive after pause(), covering what was already in
    // flight.
    EXPECT_LT(frames - after_pause, config.sample_rate / 10) << "paused streams stop delivering";
}

TEST_F(PulseAudioInputTest, UnloadedSourceReportsDeviceLostAndStopsDelivering) {
    ScopedSource source("voxtrel_test_lost", "VoxtrelLost");
    ASSERT_TRUE(source.ok());
    auto device = find_device(*input, "VoxtrelLost");
    ASSERT_TRUE(device);
    std::atomic<size_t> frames{0};
    std::mutex m;
    std::vector<std::string> errors;
    auto stream = input->open_input_stream(
        *device, device->default_config().value(), [&](const platform::AudioBuffer& b) { frames += b.frames; },
        [&](const std::string& e) {
            std::lock_guard<std::mutex> l(m);
            errors.push_back(e);
        });
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE(stream.value()->play().ok());
    std::this_thread::sleep_for(300ms);
    source.unload();
    // Waits up to 100 × 20 ms = 2 s for the error callback before going on.
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard<std::mutex> l(m);
            if (!errors.empty()) break;
        }
        std::this_thread::sleep_for(20ms);
    }
    size_t at_loss = frames;
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard<std::mutex> l(m);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("no longer available"), std::string::npos) << errors[0];
    }
    EXPECT_GT(at_loss, 0u);
    // A count that grew after the loss would mean the server moved the stream to another source
    // and the layer let it run there.
    EXPECT_EQ(frames.load(), at_loss) << "not moved to another source";
    // Once the device is lost the stream cannot be restarted.
    EXPECT_FALSE(stream.value()->play().ok());
}

TEST_F(PulseAudioInputTest, DestroyingAStreamWaitsForTheRunningCallback) {
    auto device = input->default_input_device();
    ASSERT_TRUE(device);
    std::atomic<bool> in_callback{false};
    std::atomic<int> after_close{0};
    std::atomic<bool> closed{false};
    auto stream = input->open_input_stream(
        *device, device->default_config().value(),
        [&](const platform::AudioBuffer&) {
            if (closed) ++after_close;
            // Static, so the count persists across callbacks and only the very first one sleeps
            // 150 ms.
            static std::atomic<int> calls{0};
            if (calls++ > 0) return;  // only the first one is slow
            in_callback = true;
            std::this_thread::sleep_for(150ms);
            in_callback = false;
        },
        nullptr);
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(stream.value()->play().ok());
    while (!in_callback) std::this_thread::sleep_for(1ms);
    // Reset while the slow first callback runs; the destructor must wait for it, so in_callback is
    // false again when it returns.
    stream.value().reset();
    EXPECT_FALSE(in_callback) << "the destructor returned while a callback was running";
    closed = true;
    std::this_thread::sleep_for(200ms);
    // Callbacks arriving in the 200 ms after destruction would be counted here.
    EXPECT_EQ(after_close.load(), 0);
}

namespace {

// One round of the permission view's poll, as audio_stream::check_mic_permission makes it: the
// status, and without one the default device.
std::string poll_once(platform::MicPermission& permission, platform::AudioInput& input) {
    // The status is printed as a number; only without one is the default device asked for.
    if (auto status = permission.authorization_status()) return "status " + std::to_string(*status);
    return input.default_input_device() ? "no status, a device" : "no status, no device";
}

// In a fresh process: rounds of the poll after the first start no thread, and answer `expected`.
// Where no server can be reached (`server` names a socket nobody listens on), the first neither.
[[noreturn]] void polls_start_no_thread(const char* server, const std::string& expected, bool as_nobody) {
    std::string failures;
    // become_nobody returns a message only when dropping to the unprivileged user failed.
    if (const std::string refused = as_nobody ? voxtrel::testing::become_nobody() : ""; !refused.empty())
        failures += refused + "\n";
    // Set before the permission and input objects are made, so both use this server.
    if (server) ::setenv("PULSE_SERVER", server, 1);
    const int own = thread_starts();
    // Checks that the counter sees a thread started right here before trusting it to see none.
    std::thread([] {}).join();
    if (thread_starts() != own + 1) failures += "the count does not see this thread's start\n";

    auto permission = platform::make_linux_mic_permission();
    auto input = platform::make_pulse_audio_input();
    const int before_first = thread_starts();
    std::string answer = poll_once(*permission, *input);  // a reachable server: the kept connection's thread
    // With a reachable server the first poll may start the kept connection's thread, so counting
    // begins after it; without one, counting includes the first poll.
    const int before = server ? before_first : thread_starts();
    for (int round = 0; round < 5; ++round) {
        // Compares the answer of the previous poll before taking the next.
        if (answer != expected) failures += "answer: " + answer + "\n";
        answer = poll_once(*permission, *input);
    }
    if (const int started = thread_starts() - before; started != 0)
        failures += std::to_string(started) + " threads started by the polls\n";
    std::fputs(failures.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(failures.empty() ? 0 : 1);
}

class PermissionPoll : public ::testing::Test {
protected:
    // The threadsafe style re-runs the binary for each death test, so every child starts with no
    // connection or threads left by earlier tests.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }  // a fresh process each
};

}  // namespace

TEST_F(PermissionPoll, RoundsOnTheKeptConnectionStartNoThread) {
    if (!voxtrel::testing::desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    // A null server leaves the environment's own server in use.
    EXPECT_EXIT(polls_start_no_thread(nullptr, "status 3", false), ::testing::ExitedWithCode(0), "");
}

// Nobody listens: each round answers at once that there is no server, for the suite's user and for
// an unprivileged one, and none starts a thread to find that out.
TEST_F(PermissionPoll, RoundsWithoutAReachableServerStartNoThread) {
    voxtrel::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string server = "unix:" + (dir.path() / "no-server").string();
    EXPECT_EXIT(polls_start_no_thread(server.c_str(), "no status, no device", false), ::testing::ExitedWithCode(0), "");
    // The same check again, this time after dropping to the unprivileged user.
    EXPECT_EXIT(polls_start_no_thread(server.c_str(), "no status, no device", true), ::testing::ExitedWithCode(0), "");
}
