// The recording path against the headless PulseAudio server: speech played into the virtual
// microphone, the loss of the microphone mid-recording, a chosen microphone that does not exist,
// and the output mute on the real default sink.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "audio_stream/audio_stream.h"
#include "audio_stream/microphone.h"
#include "platform/clock/clock.h"
#include "platform/command_runner/command_runner.h"
#include "support/unicode.h"
#include "test_support/temp_dir.h"

namespace voxtrel::audio_stream {
namespace {

using namespace std::chrono_literals;

platform::CommandOutput run(std::vector<std::string> argv,
                            platform::ProgramLocale locale = platform::ProgramLocale::inherited) {
    auto out = platform::command_runner().run(argv, locale);
    EXPECT_TRUE(out) << argv[0] << ": " << (out ? "" : out.error());
    if (!out) return {};
    EXPECT_EQ(out->exit_status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << out->stderr_text;
    return *out;
}

bool sink_muted() {
    return run({"pactl", "get-sink-mute", "@DEFAULT_SINK@"}, platform::ProgramLocale::c)
               .stdout_text.find("Mute: yes") != std::string::npos;
}

// Seconds of audio in a 16-bit PCM WAV file (the "data" chunk's size over the byte rate).
double wav_seconds(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
               uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
    };
    EXPECT_GE(bytes.size(), 44u);
    double byte_rate = u32(28);
    for (size_t at = 12; at + 8 <= bytes.size(); at += 8 + u32(at + 4)) {
        uint32_t size = u32(at + 4);
        if (bytes.compare(at, 4, "data") == 0) {
            // Streamed output may leave the size open; take what the file holds.
            if (size == 0 || size == 0xFFFFFFFF || at + 8 + size > bytes.size()) size = uint32_t(bytes.size() - at - 8);
            return size / byte_rate;
        }
    }
    ADD_FAILURE() << "no data chunk";
    return 0;
}

class DesktopCaptureTest : public ::testing::Test {
protected:
    voxtrel::testing::TempDir data;
    voxtrel::testing::ScopedEnv data_env{"VOXTREL_DATA_DIR", data.str().c_str()};

    void SetUp() override {
        if (!voxtrel::testing::desktop_available()) GTEST_SKIP() << "needs the headless desktop";
        set_selected_mic(std::nullopt);
        set_stt_config("local", "en", {}, false, "");  // no engine readiness check
        take_last_transcription_error();
    }
    void TearDown() override {
        (void)stop_capture();
        restore_system_audio_after_recording();
    }
};

TEST_F(DesktopCaptureTest, SpokenSentenceIsCapturedPaddedAndResampled) {
    auto wav = data.path() / "speech.wav";
    run({"espeak-ng", "-w", wav.string(), "The quick brown fox jumps over the lazy dog."});
    const double spoken = wav_seconds(wav);
    ASSERT_GT(spoken, 1.5);

    voxtrel::testing::LogCapture log;
    ASSERT_TRUE(start_stream(nullptr));
    EXPECT_TRUE(log.contains("audio_stream: device=VirtualMic"));
    run({"paplay", "-d", "micfeed", wav.string()});  // returns when played
    auto captured = stop_capture();
    ASSERT_TRUE(captured);
    const uint32_t rate = captured->sample_rate;
    ASSERT_GT(rate, 0u);
    const double seconds = double(captured->samples.size()) / rate;
    // The sentence, the 650 ms tail and the time paplay takes to connect. The tail is wall time,
    // and a busy sound server can hand over the last blocks late, so the lower bound is the
    // sentence itself: at least that much reached the recording.
    EXPECT_GE(seconds, spoken);
    EXPECT_LE(seconds, spoken + 3.0);

    int peak = 0;
    double energy = 0;
    for (int16_t s : captured->samples) {
        peak = std::max(peak, std::abs(int(s)));
        energy += double(s) * s;
    }
    EXPECT_GT(peak, 3000);
    EXPECT_GT(std::sqrt(energy / captured->samples.size()), 200.0);

    auto padded = pad_capture(captured->samples, rate);
    EXPECT_EQ(padded.size(), rate / 4 + captured->samples.size() + uint64_t(rate) * 1500 / 1000);
    auto audio = resample_to_16k(padded, rate);
    EXPECT_NEAR(double(audio.size()) / 16000.0, seconds + 1.75, 0.001);
    int resampled_peak = 0;
    for (int16_t s : audio) resampled_peak = std::max(resampled_peak, std::abs(int(s)));
    EXPECT_GT(resampled_peak, 3000);
}

// A microphone of its own (a remap source over a null sink), so that unloading it disturbs no
// other test that records from the shared virtual microphone.
TEST_F(DesktopCaptureTest, UnloadingTheMicrophoneMidRecordingIsReported) {
    std::string sink = run({"pactl", "load-module", "module-null-sink", "sink_name=rec_lost_feed"}).stdout_text;
    std::string source = run({"pactl", "load-module", "module-remap-source", "source_name=rec_lost_mic",
                              "master=rec_lost_feed.monitor", "source_properties=device.description=LostMic"})
                             .stdout_text;
    sink = std::string(support::trim(sink));
    source = std::string(support::trim(source));
    ASSERT_FALSE(sink.empty());
    ASSERT_FALSE(source.empty());
    struct Unload {
        std::string& module;
        ~Unload() {
            if (!module.empty()) (void)platform::command_runner().run({"pactl", "unload-module", module});
        }
    } unload_source{source}, unload_sink{sink};

    set_selected_mic("LostMic");
    voxtrel::testing::LogCapture log;
    ASSERT_TRUE(start_stream(nullptr));
    EXPECT_TRUE(log.contains("audio_stream: device=LostMic"));
    std::this_thread::sleep_for(300ms);
    run({"pactl", "unload-module", source});
    source.clear();
    std::optional<std::string> error;
    for (int i = 0; i < 50 && !error; ++i) {
        std::this_thread::sleep_for(100ms);
        error = take_last_transcription_error();
    }
    ASSERT_TRUE(error) << "no device-loss report";
    EXPECT_EQ(error->rfind("audio_device_lost|The microphone stopped being available during recording (", 0), 0u)
        << *error;
    EXPECT_TRUE(is_streaming());  // the session stays until the stop
}

TEST_F(DesktopCaptureTest, MissingChosenMicrophoneFallsBackToTheDefault) {
    set_selected_mic("No Such Microphone");
    voxtrel::testing::LogCapture log;
    ASSERT_TRUE(start_stream(nullptr));
    std::string text = log.text();
    EXPECT_NE(text.find("audio_stream: selected device 'No Such Microphone' not found, falling back to default"),
              std::string::npos);
    EXPECT_NE(text.find("audio_stream: device=VirtualMic"), std::string::npos);
}

TEST_F(DesktopCaptureTest, OutputIsMutedWhileRecordingAndPutBackAfter) {
    ASSERT_TRUE(set_mute_system_audio_during_recording(true));
    for (bool muted_before : {false, true}) {
        SCOPED_TRACE(muted_before);
        run({"pactl", "set-sink-mute", "@DEFAULT_SINK@", muted_before ? "1" : "0"});
        ASSERT_TRUE(start_stream(nullptr));
        EXPECT_TRUE(sink_muted());
        (void)stop_capture();
        EXPECT_EQ(sink_muted(), muted_before);
    }
    run({"pactl", "set-sink-mute", "@DEFAULT_SINK@", "0"});
}

// A translated pactl answers "Mute: ja" or "Mute: oui"; a muted output must stay muted after a
// recording on such a desktop. The locales are compiled into a folder of the test's own
// (LOCPATH), so the machine needs only the locale sources.
TEST_F(DesktopCaptureTest, MutedOutputStaysMutedOnATranslatedDesktop) {
    voxtrel::testing::TempDir locales;
    ASSERT_TRUE(set_mute_system_audio_during_recording(true));
    struct Case {
        const char* locale;
        const char* language;
        const char* translated_yes;
    };
    for (const Case& c : {Case{"de_DE", "de", "Mute: ja"}, Case{"fr_FR", "fr", "Mute: oui"}}) {
        SCOPED_TRACE(c.locale);
        const std::string name = std::string(c.locale) + ".UTF-8";
        run({"localedef", "-i", c.locale, "-f", "UTF-8", (locales.path() / name).string()});
        voxtrel::testing::ScopedEnv locpath("LOCPATH", locales.str().c_str());
        voxtrel::testing::ScopedEnv lc_all("LC_ALL", nullptr);
        voxtrel::testing::ScopedEnv lang("LANG", name.c_str());
        voxtrel::testing::ScopedEnv language("LANGUAGE", c.language);

        run({"pactl", "set-sink-mute", "@DEFAULT_SINK@", "1"});
        // The desktop really is translated: the user's own pactl no longer says "yes".
        EXPECT_NE(run({"pactl", "get-sink-mute", "@DEFAULT_SINK@"}).stdout_text.find(c.translated_yes),
                  std::string::npos);
        voxtrel::testing::LogCapture log;
        ASSERT_TRUE(start_stream(nullptr));
        EXPECT_TRUE(sink_muted());
        (void)stop_capture();
        EXPECT_TRUE(sink_muted());
        EXPECT_TRUE(log.contains("audio_stream: muted system audio for recording (was_muted=true)"));
    }
    run({"pactl", "set-sink-mute", "@DEFAULT_SINK@", "0"});
}

}  // namespace
}  // namespace voxtrel::audio_stream
