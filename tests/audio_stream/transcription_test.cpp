// The transcription of a finished recording: padding log, engine choice, the system
// recogniser's live and buffered passes, stop_stream's cleanup, stop_dictation's answer.
#include <gtest/gtest.h>

#include "recording_fixture.h"

namespace voxtrel::audio_stream {
namespace {

using testing::RecordingTest;

// Builds a capture of n samples, each of value 100, in English at the given rate, with an optional
// live transcript.
CapturedAudio captured(std::string engine, uint32_t rate, size_t n, std::optional<std::string> live = std::nullopt) {
    CapturedAudio c;
    c.samples.assign(n, 100);
    c.engine = std::move(engine);
    c.language = "en";
    c.sample_rate = rate;
    c.live_transcript = std::move(live);
    return c;
}

using voxtrel::testing::contains;

TEST_F(RecordingTest, WhisperWithTheSystemPseudoModelAsksWhisper) {
    voxtrel::testing::LogCapture log;
    // 16000 samples at 16 kHz give the 1.00 s raw length. Adding the 250 ms lead and the 1500 ms
    // tail gives the 2.75 s padded length in the log.
    EXPECT_EQ(transcribe_captured(captured("whisper", 16000, 16000)), "");
    // The error is stored apart from the empty answer and is handed out once by
    // take_last_transcription_error.
    EXPECT_EQ(take_last_transcription_error(), "No whisper model loaded");
    std::string text = log.text();
    EXPECT_TRUE(contains(text, "audio_stream: padding capture lead=250ms tail=1500ms raw=1.00s padded=2.75s"));
    EXPECT_TRUE(contains(text, "audio_stream: using whisper engine"));
    EXPECT_TRUE(contains(text, "audio_stream: whisper error: No whisper model loaded"));
    EXPECT_TRUE(
        contains(text, "audio_stream: advanced STT model stt-whisperkit completed in 0ms"));  // the clock is still
    EXPECT_TRUE(contains(text, "audio_stream: transcript: 0 chars"));
}

TEST_F(RecordingTest, LocalModelsAnswerTheirOwnErrors) {
    // The capture still names "whisper", but the active local model's engine decides which engine
    // runs and whose error is stored.
    const auto& onnx = activate_model_with_engine("sherpa_");
    {
        voxtrel::testing::LogCapture log;
        (void)transcribe_captured(captured("whisper", 48000, 4800));
        EXPECT_TRUE(log.contains("audio_stream: using Sherpa ONNX engine"));
        EXPECT_TRUE(log.contains("audio_stream: Sherpa error: No Sherpa model loaded"));
        EXPECT_TRUE(log.contains("audio_stream: advanced STT model " + std::string(onnx.id) + " completed in"));
    }
    EXPECT_EQ(take_last_transcription_error(), "No Sherpa model loaded");

    const auto& gemma = activate_model_with_engine("litert_lm");
    {
        voxtrel::testing::LogCapture log;
        (void)transcribe_captured(captured("whisper", 48000, 4800));
        EXPECT_TRUE(log.contains("audio_stream: using resident Gemma audio engine"));
    }
    // A Gemma model that is selected but not loaded yields a message naming its label and telling
    // the user to select it again.
    EXPECT_EQ(take_last_transcription_error(),
              std::string(gemma.label) + " is selected but is not loaded. Select it again in Settings.");
}

TEST_F(RecordingTest, SystemRecogniserPrefersTheLiveTranscript) {
    voxtrel::testing::LogCapture log;
    // A non-blank live transcript is returned untrimmed, and no recogniser task is started.
    EXPECT_EQ(transcribe_captured(captured("apple", 48000, 4800, "  hello there  ")), "  hello there  ");
    EXPECT_TRUE(log.contains("audio_stream: using Apple Speech live transcript"));
    EXPECT_EQ(speech.seen().tasks_started, 0u);
}

TEST_F(RecordingTest, BlankLiveTranscriptRunsTheBufferedPass) {
    speech.script = {{0, true, "buffered words", true, std::nullopt}};
    // Any engine text but exactly "whisper" takes the system recogniser.
    for (std::string engine : {"apple", "Whisper", ""}) {
        SCOPED_TRACE(engine);
        voxtrel::testing::LogCapture log;
        // Each of the three engine texts transcribes 48000 samples at 48 kHz, one second of audio,
        // so three buffered tasks run in total.
        EXPECT_EQ(transcribe_captured(captured(engine, 48000, 48000, "   ")), "buffered words");
        EXPECT_TRUE(log.contains("audio_stream: Apple Speech live transcript empty; retrying buffered pass"));
    }
    auto seen = speech.seen();
    EXPECT_EQ(seen.tasks_started, 3u);
    // One second at 48 kHz padded to 2.75 s and resampled: 44,000 samples at 16 kHz.
    EXPECT_EQ(seen.samples, 3u * 44000u);
    // Every buffered task is fed at 16 kHz, whatever the capture rate was.
    for (uint32_t rate : seen.rates) EXPECT_EQ(rate, 16000u);
}

TEST_F(RecordingTest, BufferedPassOutcomes) {
    // Hears nothing and says nothing: empty text, no error.
    speech.script = {{0, true, "", true, std::nullopt}};
    EXPECT_EQ(transcribe_captured(captured("apple", 16000, 1600)), "");
    EXPECT_FALSE(take_last_transcription_error());

    // The recogniser fails at the end: its message is stored.
    speech.script = {{0, true, "", false, std::string("Recognition failed badly")}};
    voxtrel::testing::LogCapture log;
    EXPECT_EQ(transcribe_captured(captured("apple", 16000, 1600)), "");
    auto error = take_last_transcription_error();
    ASSERT_TRUE(error);
    // The recogniser's message is stored as the error and also logged after the "Apple Speech
    // error: " prefix.
    EXPECT_TRUE(log.contains("audio_stream: Apple Speech error: " + *error));

    // No task can start.
    speech.start_error = "no recogniser task";
    EXPECT_EQ(transcribe_captured(captured("apple", 16000, 1600)), "");
    // A task that cannot start also leaves an error; its text is not fixed by this test.
    EXPECT_TRUE(take_last_transcription_error());
}

TEST_F(RecordingTest, TranscriptionClearsAnEarlierError) {
    set_last_transcription_error(device_lost_error("gone"));
    EXPECT_EQ(transcribe_captured(captured("apple", 16000, 1600, "words")), "words");
    // A successful transcription clears the device-loss error stored before it.
    EXPECT_FALSE(take_last_transcription_error());
}

TEST_F(RecordingTest, LiveRecordingThroughStopStreamIsCleanedUp) {
    default_mic(16000);
    speech.script = {{0, true, "github is great", true, std::nullopt}};
    // "GitHub" is passed to the recogniser as a contextual string and also fixes the casing of the
    // transcript.
    set_stt_config("apple", "en", {"GitHub"}, false, "");
    ASSERT_TRUE(start_stream(nullptr));
    // 3200 samples at the 16 kHz device rate.
    push_i16(std::vector<int16_t>(3200, 50));
    voxtrel::testing::LogCapture log;
    EXPECT_EQ(stop_stream(), "GitHub is great");  // vocabulary casing of the cleanup step
    EXPECT_TRUE(log.contains("audio_stream: using Apple Speech live transcript"));
    auto seen = speech.seen();
    EXPECT_EQ(seen.tasks_started, 1u);  // the live pass only
    EXPECT_EQ(seen.samples, 3200u);     // unpadded, at the device rate
    EXPECT_EQ(seen.contextual_strings, std::vector<std::string>{"GitHub"});
}

TEST_F(RecordingTest, StopDictationAnswers) {
    auto nothing = stop_dictation();
    ASSERT_TRUE(nothing);
    // Stopping with nothing recording succeeds and answers empty text.
    EXPECT_EQ(*nothing, "");

    // A capture too short to transcribe leaves the device loss as the answer.
    default_mic(48000);
    set_stt_config("local", "en", {}, false, "");
    ASSERT_TRUE(start_stream(nullptr));
    // 100 samples at 48 kHz is about 2 ms of audio.
    push_i16(std::vector<int16_t>(100, 1));
    ASSERT_TRUE(audio->fail("unplugged"));
    auto lost = stop_dictation();
    ASSERT_FALSE(lost);
    // The answer is the device-loss error built from the failure's message.
    EXPECT_EQ(lost.error(), device_lost_error("unplugged"));
    EXPECT_FALSE(take_last_transcription_error());  // taken

    // A transcription error becomes the failure.
    set_stt_config("whisper", "en", {}, false, "");
    ASSERT_FALSE(start_stream(nullptr));  // whisper_no_model: nothing recording
    set_stt_config("local", "en", {}, false, "");
    ASSERT_TRUE(start_stream(nullptr));
    push_i16(std::vector<int16_t>(4800, 1));
    set_stt_config("whisper", "en", {}, false, "");  // the stop's snapshot decides the engine
    auto failed = stop_dictation();
    ASSERT_FALSE(failed);
    // The whisper error from transcription becomes the failure text of stop_dictation.
    EXPECT_EQ(failed.error(), "No whisper model loaded");
}

}  // namespace
}  // namespace voxtrel::audio_stream
