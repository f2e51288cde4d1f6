// The whole recording path with the system recogniser: a real recording played into the virtual
// microphone, captured through PulseAudio and recognised live, then again by the buffered pass
// over the finished recording when the live transcript is empty.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "audio_stream/audio_stream.h"
#include "test_support/speech_audio.h"
#include "test_support/temp_dir.h"

namespace voxtrel {
namespace {

TEST(RecordingPath, VirtualMicrophoneThroughLiveAndBufferedRecognition) {
    if (!testing::desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    testing::TempDir data;
    testing::ScopedEnv data_env("VOXTREL_DATA_DIR", data.str().c_str());
    testing::LogCapture log;
    audio_stream::set_stt_config("apple", "en", {"meters"}, false, "");

    auto started = audio_stream::start_stream(nullptr);
    ASSERT_TRUE(started) << started.error();
    std::string play = "paplay --raw --rate=16000 --channels=1 --format=s16le -d micfeed '" +
                       testing::speech_testdata_dir() + "/goforward.raw'";
    EXPECT_EQ(std::system(play.c_str()), 0) << play;
    auto captured = audio_stream::stop_capture();
    ASSERT_TRUE(captured.has_value()) << log.text();
    EXPECT_GT(captured->samples.size(), size_t(captured->sample_rate) * 2);

    ASSERT_TRUE(captured->live_transcript.has_value()) << log.text();
    EXPECT_EQ(testing::normalized_words(*captured->live_transcript), "go forward ten meters");
    EXPECT_EQ(testing::normalized_words(audio_stream::transcribe_captured(*captured)), "go forward ten meters");
    EXPECT_TRUE(log.contains("audio_stream: using Apple Speech live transcript"));

    captured->live_transcript = "   ";  // as if the live session had heard nothing
    EXPECT_EQ(testing::normalized_words(audio_stream::transcribe_captured(*captured)), "go forward ten meters");
    EXPECT_TRUE(log.contains("audio_stream: Apple Speech live transcript empty; retrying buffered pass"));
    EXPECT_FALSE(audio_stream::take_last_transcription_error().has_value());
}

// The same recording dictated three times in one process: each recording starts from the
// recogniser's initial state, so what it heard before cannot change the text. The card names
// of this recording come out differently once the recogniser has adapted to them, yet not with
// where in a 10 ms frame the capture happens to start (which shorter ones do).
TEST(RecordingPath, SameRecordingThreeTimesGivesTheSameText) {
    if (!testing::desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    testing::TempDir data;
    testing::ScopedEnv data_env("VOXTREL_DATA_DIR", data.str().c_str());
    testing::LogCapture log;
    audio_stream::set_stt_config("apple", "en", {}, false, "");
    const std::string play = "paplay -d micfeed '" + testing::speech_testdata_dir() + "/cards/005.wav'";

    std::vector<std::string> texts;
    for (int time = 1; time <= 3; ++time) {
        auto started = audio_stream::start_stream(nullptr);
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(std::system(play.c_str()), 0) << play;
        auto captured = audio_stream::stop_capture();
        ASSERT_TRUE(captured.has_value()) << log.text();
        texts.push_back(testing::normalized_words(audio_stream::transcribe_captured(*captured)));
    }
    EXPECT_FALSE(texts[0].empty()) << log.text();
    EXPECT_EQ(texts[1], texts[0]);
    EXPECT_EQ(texts[2], texts[0]);
    EXPECT_FALSE(audio_stream::take_last_transcription_error().has_value());
}

}  // namespace
}  // namespace voxtrel
