// The recording session against scripted devices: the start's checks and their order, device
// choice, stream errors, device loss, the stop and its minimum length, the buffer bound.
#include <gtest/gtest.h>

#include <regex>

#include "platform/shell/fake_shell.h"
#include "recording_fixture.h"
#include "support/log.h"

namespace voxtrel::audio_stream {
namespace {

using platform::SampleFormat;
using testing::config;
using testing::RecordingTest;

// Each search restarts one character past the last hit, so overlapping hits count: "aa" occurs
// twice in "aaa". No hit gives 0.
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Runs first in its process: nothing has pushed settings yet.
TEST_F(RecordingTest, NothingStartsBeforeTheFirstSettingsPush) {
    // Before any settings push the language reads "en" and there is no config, so the start must
    // refuse.
    default_mic();
    EXPECT_EQ(current_language(), "en");
    EXPECT_FALSE(get_config().has_value());
    auto started = start_stream(nullptr);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Transcription settings are not ready yet");
    // The refusal comes before any device stream is opened.
    EXPECT_TRUE(audio->streams().empty());
}

TEST_F(RecordingTest, EngineChecksAnswerTheirErrorsWithoutOpeningTheDevice) {
    default_mic();
    struct Case {
        const char* name;
        std::string engine, language;
        std::function<void()> arrange;
        std::string expected;
    };
    using platform::kSpeechAuthorized;
    // The arrange steps change the shared fake recogniser and are not undone, so each case builds
    // on the one before: "denied" relies on can_request set back to true, and the missing-language
    // case passes an empty language, which leaves a double space in the message.
    std::vector<Case> cases = {
        {"unavailable", "apple", "en", [&] { speech.can_request = false; },
         "System speech (PocketSphinx) is not ready (unavailable). Install the Debian package pocketsphinx-en-us (sudo "
         "apt install pocketsphinx-en-us), or switch to Whisper."},
        {"unknown status", "apple", "en",
         [&] {
             speech.can_request = true;
             // A status that is none of the named constants is reported as "unknown".
             speech.status = 7;
         },
         "System speech (PocketSphinx) is not ready (unknown). Install the Debian package pocketsphinx-en-us (sudo "
         "apt install pocketsphinx-en-us), or switch to Whisper."},
        {"denied", "apple", "en", [&] { speech.status = platform::kSpeechDenied; }, std::string(kSpeechDeniedError)},
        {"restricted", "apple", "en", [&] { speech.status = platform::kSpeechRestricted; },
         std::string(kSpeechDeniedError)},
        {"not determined", "apple", "en", [&] { speech.status = platform::kSpeechNotDetermined; },
         std::string(kSpeechPermissionRequiredError)},
        {"language missing", "apple", "",
         [&] {
             speech.status = kSpeechAuthorized;
             speech.available = false;
         },
         "System speech (PocketSphinx) does not have  installed. The on-device recogniser knows US English only: "
         "set the language to English, or switch to Whisper."},
        {"whisper without model", "whisper", "en", [] {}, std::string(kWhisperNoModelError)},
        {"onnx not resident", "whisper", "en", [&] { activate_model_with_engine("sherpa_"); },
         std::string(kSherpaNotLoadedError)},
        {"gemma not running", "whisper", "en", [&] { activate_model_with_engine("litert_lm"); },
         std::string(kGemmaNotLoadedError)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Arrange runs before the settings push, so the model or recogniser state is in place when
        // the start checks it.
        c.arrange();
        set_stt_config(c.engine, c.language, {}, false, "");
        voxtrel::testing::LogCapture log;
        auto started = start_stream(nullptr);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.expected);
        // Each refusal leaves no device stream and no running session.
        EXPECT_TRUE(audio->streams().empty());
        EXPECT_FALSE(is_streaming());
        // Only the case with no Whisper model logs, so only that case checks a log line.
        if (c.expected == kWhisperNoModelError) {
            EXPECT_TRUE(log.contains("audio_stream: Whisper requested but no model is loaded"));
        }
    }
}

// The recogniser's refusals reach the page's status line and toasts: on Linux they name the Debian
// package or the switch to Whisper, never the other system's settings, and a coded text keeps the
// "<code>|" form the page looks up.
TEST_F(RecordingTest, RecogniserRefusalsNameTheLinuxRemedy) {
    default_mic();
    struct Case {
        const char* name;
        std::string language;
        std::function<void()> arrange;
        std::string code;  // "" for a plain sentence
    };
    // These cases are cumulative too: "language missing" sets can_request back to true and
    // "denied" sets available back to true.
    std::vector<Case> cases = {
        {"model missing", "en", [&] { speech.can_request = false; }, ""},
        {"language missing", "de",
         [&] {
             speech.can_request = true;
             speech.status = platform::kSpeechAuthorized;
             speech.available = false;
         },
         ""},
        {"denied", "en",
         [&] {
             speech.available = true;
             speech.status = platform::kSpeechDenied;
         },
         "speech_denied"},
    };
    // A coded text starts with a lowercase identifier and "|", e.g. "speech_denied|..." yields the
    // code "speech_denied".
    const std::regex page_code("^([a-z][a-z0-9_]*)\\|");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        set_stt_config("apple", c.language, {}, false, "");
        auto started = start_stream(nullptr);
        ASSERT_FALSE(started);
        const std::string& text = started.error();
        std::smatch code;
        if (c.code.empty()) {
            // Plain sentences must not start with anything the page would read as a code.
            EXPECT_FALSE(std::regex_search(text, code, page_code)) << text;
        } else {
            ASSERT_TRUE(std::regex_search(text, code, page_code)) << text;
            EXPECT_EQ(code[1].str(), c.code);
        }
        for (const char* foreign : {"System Settings", ".app", "macOS", "Finder", "Privacy & Security"})
            EXPECT_EQ(text.find(foreign), std::string::npos) << foreign << " in: " << text;
        // Each refusal names a remedy: the package to install or the switch to Whisper.
        EXPECT_TRUE(text.find("pocketsphinx-en-us") != std::string::npos || text.find("Whisper") != std::string::npos)
            << text;
    }
}

TEST_F(RecordingTest, AlreadyRecordingComesOnlyAfterTheEngineChecks) {
    default_mic();
    set_stt_config("local", "en", {}, false, "");  // neither "apple" nor "whisper": no check
    ASSERT_TRUE(start_stream(nullptr));
    // The engine check runs even while a session is open, so its error comes before "Already
    // recording".
    set_stt_config("whisper", "en", {}, false, "");
    auto second = start_stream(nullptr);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kWhisperNoModelError);
    // An empty engine name also skips the check, so this start reaches the already-recording
    // refusal.
    set_stt_config("", "en", {}, false, "");
    second = start_stream(nullptr);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Already recording");
    // Still one stream: the refused starts opened nothing.
    ASSERT_EQ(audio->streams().size(), 1u);
    EXPECT_TRUE(audio->streams()[0]->playing);  // the running session is untouched
}

TEST_F(RecordingTest, DeniedMicrophoneOnlyLogs) {
    default_mic();
    // With this permission status the start only logs and goes on capturing instead of refusing.
    mic->status = 2;
    set_stt_config("local", "en", {}, false, "");
    voxtrel::testing::LogCapture log;
    ASSERT_TRUE(start_stream(nullptr));
    EXPECT_TRUE(log.contains("audio_stream: mic status is denied; attempting capture because TCC can be stale"));
}

TEST_F(RecordingTest, SelectedMicrophoneMatchesExactlyOrFallsBack) {
    // A device whose name cannot be read is listed first; the selection must still find "USB Mic"
    // after it.
    audio->add_device(support::err("name unreadable"), config(1, 16000, SampleFormat::i16));
    audio->add_device(std::string("USB Mic"), config(2, 44100, SampleFormat::f32));
    default_mic(48000, 1, SampleFormat::i16, "Built-in Mic");
    set_stt_config("local", "en", {}, false, "");

    set_selected_mic("USB Mic");
    ASSERT_TRUE(start_stream(nullptr));
    EXPECT_EQ(audio->streams().back()->device_name, "USB Mic");
    // The stream takes the chosen device's own config, here 44.1 kHz.
    EXPECT_EQ(audio->streams().back()->config.sample_rate, 44100u);
    (void)stop_capture();

    // Matching is exact: a trailing space or different case falls back to the default device and
    // logs the miss.
    for (std::string near_miss : {"USB Mic ", "usb mic"}) {
        set_selected_mic(near_miss);
        voxtrel::testing::LogCapture log;
        ASSERT_TRUE(start_stream(nullptr));
        EXPECT_EQ(audio->streams().back()->device_name, "Built-in Mic");
        EXPECT_TRUE(
            log.contains("audio_stream: selected device '" + near_miss + "' not found, falling back to default"));
        (void)stop_capture();
    }

    // When listing devices fails, the start still opens the default device instead of refusing.
    audio->set_list_error("server gone");
    set_selected_mic("USB Mic");
    ASSERT_TRUE(start_stream(nullptr));
    EXPECT_EQ(audio->streams().back()->device_name, "Built-in Mic");
    (void)stop_capture();

    // No default device and no selection leaves nothing to open, so the start refuses.
    audio->set_default(nullptr);
    set_selected_mic(std::nullopt);
    auto started = start_stream(nullptr);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "No microphone input device found");
}

TEST_F(RecordingTest, StreamSetupFailuresLeaveNoSession) {
    set_stt_config("local", "en", {}, false, "");
    // Each step adds a new default device; the test relies on the newest one being used by the
    // next start.
    audio->add_device(std::string("Mic"), support::err("no config"), true);
    EXPECT_EQ(start_stream(nullptr).error(), "No default microphone config: no config");

    audio->add_device(std::string("Odd Mic"), config(1, 48000, SampleFormat::i32), true);
    // 32-bit integer samples are refused, and the message names the format.
    EXPECT_EQ(start_stream(nullptr).error(), "Unsupported microphone sample format: I32. Try another input device.");

    default_mic();
    audio->set_open_error("busy");
    EXPECT_EQ(start_stream(nullptr).error(), "Failed to build microphone stream: busy");
    // The open error is cleared so the next start opens the stream and fails only at play.
    audio->set_open_error(std::nullopt);

    audio->set_play_error("cannot play");
    EXPECT_EQ(start_stream(nullptr).error(), "Failed to start microphone capture: cannot play");
    ASSERT_FALSE(audio->streams().empty());
    // A stream that opened but could not play is closed, so the failed start holds no device.
    EXPECT_TRUE(audio->streams().back()->closed);
    EXPECT_FALSE(is_streaming());
    EXPECT_EQ(runner->call_count(), 0u);  // nothing was muted, nothing to restore
}

TEST_F(RecordingTest, StereoFloatBuffersArriveAsFrameMeans) {
    default_mic(16000, 2, SampleFormat::f32);
    set_stt_config("local", "en", {}, false, "");
    platform::FakeShell shell;
    // The start sends one "live-transcript" event with an empty payload to the shell.
    ASSERT_TRUE(start_stream(&shell));
    ASSERT_EQ(shell.emitted().size(), 1u);
    EXPECT_EQ(shell.emitted()[0].event, "live-transcript");
    EXPECT_EQ(shell.emitted()[0].payload, Json(""));
    std::vector<float> frames(2 * 1600);
    for (size_t i = 0; i < frames.size(); i += 2) frames[i] = 1.0f, frames[i + 1] = 0.0f;  // mean 0.5
    platform::AudioBuffer b{frames.data(), 1600, 2, SampleFormat::f32};
    ASSERT_TRUE(audio->push(b));
    auto captured = stop_capture();
    ASSERT_TRUE(captured);
    ASSERT_EQ(captured->samples.size(), 1600u);
    // The frame mean 0.5 comes out as 16383, half of 32767 with the fraction dropped.
    EXPECT_EQ(captured->samples.front(), 16383);
    EXPECT_EQ(captured->samples.back(), 16383);
    EXPECT_FALSE(audio->push(b));  // the stream is closed after the stop
}

TEST_F(RecordingTest, MinimumLengthIsATenthOfASecond) {
    default_mic(48000);
    // At 48 kHz, 4800 samples are exactly 0.1 s; 4799 fall just short.
    for (size_t n : {4799u, 4800u}) {
        SCOPED_TRACE(n);
        set_stt_config("local", "de", {"Alpha"}, false, "");
        ASSERT_TRUE(start_stream(nullptr));
        push_i16(std::vector<int16_t>(n, 5));
        // A push during the recording changes what the stop hands on.
        set_stt_config("other", "fr", {"Beta"}, true, "prompt");
        voxtrel::testing::LogCapture log;
        auto captured = stop_capture();
        // A too-short recording gives no capture but still ends the session, since the next
        // iteration's start succeeds.
        if (n == 4799) {
            EXPECT_FALSE(captured);
            EXPECT_TRUE(log.contains("audio_stream: too short (<0.1s), skipping transcription"));
            continue;
        }
        ASSERT_TRUE(captured);
        EXPECT_EQ(captured->samples.size(), 4800u);
        EXPECT_EQ(captured->sample_rate, 48000u);
        EXPECT_EQ(captured->engine, "other");
        EXPECT_EQ(captured->language, "fr");
        EXPECT_EQ(captured->keywords, std::vector<std::string>{"Beta"});
        EXPECT_TRUE(captured->formatting_enabled);
        EXPECT_EQ(captured->formatting_prompt, "prompt");
        // No live transcript is attached to this capture.
        EXPECT_FALSE(captured->live_transcript);
        EXPECT_TRUE(log.contains("audio_stream: captured 4800 samples (0.10s at 48000Hz, wall=0.67s)"));
    }
}

TEST_F(RecordingTest, SecondStopReturnsAtOnce) {
    default_mic();
    set_stt_config("local", "en", {}, false, "");
    ASSERT_TRUE(start_stream(nullptr));
    push_i16(std::vector<int16_t>(4800, 1));
    EXPECT_TRUE(stop_capture());
    auto before = clock.steady_now();
    // The second stop finds no session and returns empty without sleeping, while the first stop's
    // sleep advanced the fake clock.
    EXPECT_FALSE(stop_capture());
    EXPECT_EQ(clock.steady_now(), before);  // no tail was slept
}

TEST_F(RecordingTest, LostDeviceIsStoredAndTheSessionStays) {
    default_mic();
    set_stt_config("local", "en", {}, false, "");
    ASSERT_TRUE(start_stream(nullptr));
    // Losing the device stores a coded error for later but leaves the session open.
    ASSERT_TRUE(audio->fail("Device unplugged"));
    EXPECT_TRUE(is_streaming());
    EXPECT_EQ(take_last_transcription_error(),
              "audio_device_lost|The microphone stopped being available during recording (Device unplugged). "
              "Check the device and try again.");
}

TEST_F(RecordingTest, SessionAgeFollowsTheClock) {
    default_mic();
    set_stt_config("local", "en", {}, false, "");
    // With no session there is no age to report.
    EXPECT_FALSE(session_age());
    ASSERT_TRUE(start_stream(nullptr));
    // The age is measured on the fake clock, so advancing it 901 s gives exactly 901 s.
    clock.advance(std::chrono::seconds(901));
    ASSERT_TRUE(session_age());
    EXPECT_EQ(*session_age(), std::chrono::seconds(901));
}

TEST_F(RecordingTest, PoisonedSessionLockDropsTheSession) {
    default_mic();
    set_stt_config("local", "en", {}, false, "");
    ASSERT_TRUE(start_stream(nullptr));
    // A poisoned lock is recovered at the next access: the session is dropped, its stream closed,
    // a log line written, and the lock works again.
    lock_session().poison();
    voxtrel::testing::LogCapture log;
    EXPECT_FALSE(is_streaming());
    EXPECT_TRUE(audio->streams().back()->closed);
    EXPECT_TRUE(log.contains("audio_stream: SESSION mutex was poisoned; recovering"));
    EXPECT_TRUE(start_stream(nullptr));  // later takers find the lock sound
}

TEST_F(RecordingTest, RecordingKeepsAtMostNineHundredTenSeconds) {
    default_mic(100);  // 910 s are 91,000 samples at 100 Hz
    set_stt_config("local", "en", {}, false, "");
    ASSERT_TRUE(start_stream(nullptr));
    voxtrel::testing::LogCapture log;
    // 90,000 samples plus the first 1,000 of the next push reach the 91,000-sample cap; the rest
    // of that push and all of the third are dropped. The last kept value 2 shows the cut falls
    // inside the second push, and the log line appears only once although two pushes crossed the
    // limit.
    push_i16(std::vector<int16_t>(90'000, 1));
    push_i16(std::vector<int16_t>(5'000, 2));
    push_i16(std::vector<int16_t>(5'000, 3));
    auto captured = stop_capture();
    ASSERT_TRUE(captured);
    ASSERT_EQ(captured->samples.size(), 91'000u);
    EXPECT_EQ(captured->samples.back(), 2);
    EXPECT_EQ(count_of(log.text(), "audio_stream: recording reached 910s; later audio is not kept"), 1u);
}

TEST(CaptureBufferTest, PoisonedBufferAndClosedLiveChannel) {
    SharedCaptureBuffer buffer;
    std::atomic<bool> stop{false};
    std::vector<int16_t> data = {1, 2, 3};

    // The live channel is closed on the receiving side before any append.
    auto live = std::make_shared<support::Channel<SampleChunk>>();
    live->close_receiving();
    voxtrel::testing::LogCapture log;
    append_i16_input(data, 1, stop, buffer, live);
    append_i16_input(data, 1, stop, buffer, live);
    // A closed live channel does not stop appends to the buffer; each append logs the closed
    // channel again, hence two lines.
    EXPECT_EQ(buffer.lock()->samples.size(), 6u);  // still appended
    EXPECT_EQ(count_of(log.text(), "audio_stream: Apple Speech live channel closed"), 2u);

    buffer.lock().poison();
    // A poisoned buffer drops new data instead of appending it.
    append_i16_input(data, 1, stop, buffer, nullptr);  // a poisoned buffer drops the data
    bool poisoned = false;
    // lock(&poisoned) still gives access and reports the poison through the flag.
    EXPECT_EQ(buffer.lock(&poisoned)->samples.size(), 6u);
    EXPECT_TRUE(poisoned);

    SharedCaptureBuffer fresh;
    // With the stop flag set, nothing is appended even to a fresh buffer.
    stop = true;
    append_i16_input(data, 1, stop, fresh, nullptr);
    EXPECT_TRUE(fresh.lock()->samples.empty());
}

}  // namespace
}  // namespace voxtrel::audio_stream
