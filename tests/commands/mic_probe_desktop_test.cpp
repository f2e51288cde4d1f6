// The capture probe against the headless sound server's virtual microphone.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "test_support/warm_source.h"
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
    EXPECT_GT(frames.value(), rate * 1.2 * 0.8);
    EXPECT_LT(frames.value(), rate * 1.2 * 1.15);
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
