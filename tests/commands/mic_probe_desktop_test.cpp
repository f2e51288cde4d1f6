// The capture probe against the headless sound server's virtual microphone.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "test_support/warm_source.h"
#include "audio_stream/audio_stream.h"
#include "audio_stream/microphone.h"
#include "commands/commands.h"
#include "platform/audio_input/pulse_audio_input.h"
#include "test_support/temp_dir.h"

using namespace voxtrel;
using namespace std::chrono_literals;

namespace {

std::string run(const std::string& command) { return voxtrel::testing::command_output(command); }

class MicProbeDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!voxtrel::testing::desktop_available()) GTEST_SKIP() << "needs the headless desktop";
        voxtrel::testing::WarmMicFeed::ensure();
        audio_stream::set_selected_mic(std::nullopt);
    }
    voxtrel::testing::TempDir data;
    voxtrel::testing::ScopedEnv env{"VOXTREL_DATA_DIR", data.str().c_str()};
};

uint32_t default_rate() {
    auto d = platform::audio_input().default_input_device();
    return d ? d->default_config()->sample_rate : 0;
}

}  // namespace

TEST_F(MicProbeDesktop, CountsAboutRateTimesDurationOnTheVirtualMicrophone) {
    EXPECT_EQ(audio_stream::check_mic_permission(), "authorized");
    EXPECT_TRUE(commands::request_mic_permission_internal());
    uint32_t rate = default_rate();
    ASSERT_GT(rate, 0u);
    auto frames = commands::probe_microphone_capture_impl(1200ms);
    ASSERT_TRUE(frames.ok()) << frames.error();
    // Frames, not bytes: how many arrive inside the 1.2 s depends on how busy the machine is (a
    // stalled client gets the backlog in one burst, a quarter of a second more on two busy
    // cores), so the bounds only say it counted throughout and counted frames.
    EXPECT_GT(frames.value(), rate * 1.2 / 4);
    EXPECT_LT(frames.value(), rate * 1.2 * 2);
}

TEST_F(MicProbeDesktop, SourceRemovedMidProbeWaitsOutAndAnswersWhatItCounted) {
    std::string module =
        run("pactl load-module module-remap-source source_name=voxtrel_probe_lost "
            "master=micfeed.monitor source_properties=device.description=ProbeLost");
    ASSERT_FALSE(module.empty());
    audio_stream::set_selected_mic("ProbeLost");
    voxtrel::testing::LogCapture log;
    std::thread remover([&] {
        std::this_thread::sleep_for(500ms);
        run("pactl unload-module " + module);
    });
    uint32_t rate = default_rate();
    auto start = std::chrono::steady_clock::now();
    auto frames = commands::probe_microphone_capture_impl(1200ms);
    auto took = std::chrono::steady_clock::now() - start;
    remover.join();
    ASSERT_TRUE(frames.ok()) << frames.error();
    EXPECT_GE(took, 1200ms);
    EXPECT_GT(frames.value(), 0u);
    EXPECT_LT(frames.value(), rate * 1.0) << "nothing counted after the loss";
    EXPECT_TRUE(log.contains("mic probe: device=ProbeLost"));
    EXPECT_TRUE(log.contains("mic probe: stream error: "));
}

namespace {

// The test's PulseAudio, stopped (SIGSTOP) for the scope's lifetime and let go (SIGCONT) at its
// end, whatever the test asserted meanwhile.
class StoppedSoundServer {
public:
    StoppedSoundServer() {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        pid_ = runtime ? std::atoi(run(std::string("cat ") + runtime + "/pulse/pid").c_str()) : 0;
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    ~StoppedSoundServer() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    bool stopped() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

// The indexes of this process's connections to the server (the server lists them under the
// program's name).
std::vector<std::string> voxtrel_clients() {
    const std::string suffix = std::string("\t") + program_invocation_short_name;
    std::vector<std::string> out;
    std::string list = run("pactl list clients short");
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        if (end == std::string::npos) end = list.size();
        std::string line = list.substr(start, end - start);
        if (line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(line.substr(0, line.find('\t')));
        start = end + 1;
    }
    return out;
}

}  // namespace

// The permission page polls the check: it asks over one kept connection, not a new one each time.
TEST_F(MicProbeDesktop, ChecksShareOneKeptConnection) {
    EXPECT_EQ(audio_stream::check_mic_permission(), "authorized");
    auto first = voxtrel_clients();
    ASSERT_EQ(first.size(), 1u) << run("pactl list clients short");  // kept after the check
    for (int i = 0; i < 5; ++i) EXPECT_EQ(audio_stream::check_mic_permission(), "authorized");
    EXPECT_FALSE(audio_stream::list_audio_devices().value().empty());
    EXPECT_EQ(voxtrel_clients(), first);
}

// A stopped server answers nothing: every call gives up with an error instead of waiting for it,
// and everything works again once the server runs on.
TEST_F(MicProbeDesktop, StoppedServerGivesErrorsAndWorksAgainWhenItRunsOn) {
    ASSERT_EQ(audio_stream::check_mic_permission(), "authorized");  // the kept connection exists
    {
        StoppedSoundServer stopped;
        ASSERT_TRUE(stopped.stopped());
        auto listed = audio_stream::list_audio_devices();
        ASSERT_FALSE(listed.ok());
        EXPECT_NE(listed.error().find(platform::kSoundServerNoAnswer), std::string::npos) << listed.error();
        EXPECT_EQ(audio_stream::check_mic_permission(), "unknown");
        EXPECT_FALSE(commands::request_mic_impl());
        auto probed = commands::probe_microphone_capture_impl(200ms);
        ASSERT_FALSE(probed.ok());
        EXPECT_EQ(probed.error(), "No microphone input device found");
    }
    EXPECT_EQ(audio_stream::check_mic_permission(), "authorized");
    auto listed = audio_stream::list_audio_devices();
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_NE(std::find(listed.value().begin(), listed.value().end(), "VirtualMic"), listed.value().end());
    EXPECT_TRUE(commands::probe_microphone_capture_impl(200ms).ok());
}
