// The backend wrappers, the live recognition thread and the commands, over the scripted recogniser.
#include "apple_speech/apple_speech.h"

#include <gtest/gtest.h>

#include <cstring>

#include "apple_speech/commands.h"
#include "apple_speech/live_recognition.h"
#include "platform/opener/fake_opener.h"
#include "platform/recognizer/fake_recognizer.h"
#include "speech_bridge/bridge_testing.h"
#include "speech_bridge/speech_bridge.h"
#include "test_support/temp_dir.h"

namespace voxtrel::apple_speech {
namespace {

using platform::FakeRecognitionStep;

// Installs a fresh scripted recogniser before each test and removes it after, so every wrapper
// call in a TEST_F runs against that fake's script, answers and records. The shared_ptr keeps the
// fake alive while it is installed, and `fake` is a plain reference to the same object.
class Wrappers : public ::testing::Test {
protected:
    void SetUp() override { platform::set_speech_recognition(fake_owner); }
    void TearDown() override { platform::set_speech_recognition(nullptr); }
    std::shared_ptr<platform::FakeSpeechRecognition> fake_owner = std::make_shared<platform::FakeSpeechRecognition>();
    // Members initialise in declaration order, so this reference binds only after fake_owner has
    // been built; swapping the two lines would dereference an empty pointer.
    platform::FakeSpeechRecognition& fake = *fake_owner;
};

// The five-byte locale "fr", NUL, "CA" is not passed on but replaced by "en-US". A normal locale
// passes through unchanged, and so does an empty one.
TEST(WrapperText, LocaleWithNulBecomesDefault) {
    EXPECT_EQ(locale_c(std::string("fr\0CA", 5)), "en-US");
    EXPECT_EQ(locale_c("fr-CA"), "fr-CA");
    EXPECT_EQ(locale_c(""), "");  // the bridge turns an empty locale into en-US
}

TEST(WrapperText, ContextualStrings) {
    // Each term is trimmed of spaces and tabs, and empty, blank and NUL-bearing terms are dropped,
    // so 2 of the 5 survive in their original order. data() lists them as C strings, and a list
    // with nothing left gives a null pointer, not an empty array.
    ContextualStrings s({"  Voxtrel\t", "", "  ", "sphinx", std::string("a\0b", 3)});
    EXPECT_EQ(s.strings(), (std::vector<std::string>{"Voxtrel", "sphinx"}));
    ASSERT_EQ(s.size(), 2u);
    EXPECT_STREQ(s.data()[0], "Voxtrel");
    EXPECT_STREQ(s.data()[1], "sphinx");
    EXPECT_EQ(ContextualStrings({" "}).data(), nullptr);
}

TEST(WrapperText, ErrorFromBuffer) {
    struct Case {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"", "default"},
        {" \t\n ", "default"},
        {"  System speech (PocketSphinx) session not found. \n", "System speech (PocketSphinx) session not found."},
        {std::string("first\0second", 12), "first"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"\xc2\xa0no-break space trimmed\xc2\xa0", "no-break space trimmed"},
    };
    // Each case is copied into a zeroed buffer, so its bytes end in NUL. The text stops at the
    // first NUL, and an invalid byte becomes U+FFFD (EF BF BD). Surrounding whitespace, including
    // a no-break space, is trimmed, and an empty result falls back to "default".
    for (const auto& c : cases) {
        char buffer[kErrorBufferSize] = {};
        std::memcpy(buffer, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(error_from_buffer(buffer, sizeof buffer, "default"), c.expected) << c.bytes;
    }
    // With no NUL anywhere, reading stops at the given size, and all four bytes come back.
    char full[4] = {'a', 'b', 'c', 'd'};  // no terminator inside the buffer
    EXPECT_EQ(error_from_buffer(full, sizeof full, "default"), "abcd");
}

// Codes -1 to 3 have names, and an unlisted code such as 7 reads as "unknown".
TEST(WrapperText, AuthorizationNames) {
    struct Case {
        int32_t value;
        const char* name;
    } cases[] = {{-1, "unavailable"}, {0, "not_determined"}, {1, "denied"},
                 {2, "restricted"},   {3, "authorized"},     {7, "unknown"}};
    for (const auto& c : cases) EXPECT_EQ(authorization_status_name(c.value), c.name) << c.value;
}

// The vocabulary reaches the recogniser trimmed and without empty terms. The 4800 samples are
// pushed with their 48000 Hz rate, and end_session trims the final transcript.
TEST_F(Wrappers, SessionRoundTrip) {
    fake.script = {{0, true, "  go forward ten meters \n", true, std::nullopt}};
    auto session = start_session("en", {" meters ", ""});
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(fake.seen().contextual_strings, (std::vector<std::string>{"meters"}));
    std::vector<int16_t> samples(4800, 7);
    ASSERT_TRUE(push_session_pcm(*session, samples, 48000));
    auto text = end_session(*session);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "go forward ten meters");
    EXPECT_EQ(fake.seen().rates, (std::vector<uint32_t>{48000}));
}

// A fake that cannot request refuses the start with the install hint, and an unknown handle gives
// "session not found". An empty final transcript is a success with empty text, while a step
// carrying an error string makes that string the error.
TEST_F(Wrappers, Errors) {
    fake.can_request = false;
    auto refused = start_session("en", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "System speech (PocketSphinx) needs its US English model. Install the Debian package "
              "pocketsphinx-en-us (sudo apt install pocketsphinx-en-us).");
    fake.can_request = true;

    auto missing = end_session(SessionHandle{424242});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "System speech (PocketSphinx) session not found.");

    fake.script = {{0, true, "", true, std::nullopt}};
    auto silent = start_session("en", {});
    ASSERT_TRUE(silent);
    auto nothing = end_session(*silent);
    ASSERT_TRUE(nothing) << "silence is not an error";
    EXPECT_EQ(*nothing, "");

    fake.script = {{0, true, "", false, std::string("decoder gave up")}};
    auto failing = start_session("en", {});
    ASSERT_TRUE(failing);
    auto failed = end_session(*failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "decoder gave up");
}

TEST_F(Wrappers, AuthorizationStatusIsLogged) {
    testing::LogCapture log;
    fake.can_request = false;
    EXPECT_EQ(apple_speech_authorization_status(), "unavailable");
    EXPECT_TRUE(log.contains("apple_speech_authorization_status: unavailable"));
}

// "go" arrives first as an interim result, and the transcript resolves only after close_sending,
// to the final "go forward". Five 441-sample chunks reach the recogniser, each at 44100 Hz, but
// the empty chunk does not. The logged count of 10 is the length of "go forward".
TEST_F(Wrappers, LiveRecognitionStreamsChunksUntilTheChannelCloses) {
    testing::LogCapture log;
    fake.script = {{1000, false, "go", false, std::nullopt}, {0, true, "go forward", true, std::nullopt}};
    auto live = start_live_recognition("en", {}, 44100);
    ASSERT_TRUE(live) << live.error();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(live->chunks->send(SampleChunk(441, int16_t(i))));
    EXPECT_TRUE(live->chunks->send(SampleChunk{}));  // skipped
    live->chunks->close_sending();
    auto text = live->transcript.get();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "go forward");
    auto seen = fake.seen();
    EXPECT_EQ(seen.samples, 5u * 441);
    EXPECT_EQ(seen.rates, std::vector<uint32_t>(5, 44100));
    EXPECT_TRUE(log.contains("audio_stream: Apple Speech live session starting"));
    EXPECT_TRUE(log.contains("audio_stream: Apple Speech live session ended (10 chars)"));
}

// start_live_recognition still succeeds when the recogniser will not start. The error arrives
// through the transcript, and the chunk channel is closed, so the capture's next send returns
// false.
TEST_F(Wrappers, LiveRecognitionThatCannotStartStopsListening) {
    fake.start_error = "no recogniser today";
    auto live = start_live_recognition("en", {}, 48000);
    ASSERT_TRUE(live);
    auto text = live->transcript.get();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "no recogniser today");
    EXPECT_FALSE(live->chunks->send(SampleChunk(10, 1)));  // the capture sees the channel closed
}

// The empty script never ends the session by itself. With rate 0 the push is refused, so the
// transcript fails with the audio-buffer error. The session is then cancelled exactly once and
// removed, which returns the bridge's session count to its earlier value.
TEST_F(Wrappers, LiveRecognitionWithRefusedAudioEndsWithoutWaiting) {
    fake.script = {};  // never finishes: only the push failure can end this session
    size_t before = speech_bridge::session_count_for_testing();
    auto live = start_live_recognition("en", {}, 0);
    ASSERT_TRUE(live);
    live->chunks->send(SampleChunk(10, 1));
    auto text = live->transcript.get();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "Could not create the System speech (PocketSphinx) audio buffer.");
    EXPECT_EQ(fake.seen().cancels, 1u);
    EXPECT_EQ(speech_bridge::session_count_for_testing(), before);
    live->chunks->close_sending();
}

// The call refers to `args` rather than holding a copy, so changing the locale after building it
// changes the answer: "en" gives true, "fr" gives false.
TEST_F(Wrappers, Commands) {
    Json args = {{"locale", "en"}};
    dispatch::Call call{"apple_speech_is_available", args, nullptr};
    auto available = apple_speech_is_available_command(call);
    ASSERT_TRUE(available);
    EXPECT_EQ(*available, Json(true));
    args["locale"] = "fr";
    EXPECT_EQ(*apple_speech_is_available_command(call), Json(false));

    Json none = Json::object();
    dispatch::Call plain{"apple_speech_authorization_status", none, nullptr};
    fake.status = 0;
    EXPECT_EQ(*apple_speech_authorization_status_command(plain), Json("not_determined"));
    fake.request_answer = 3;
    EXPECT_EQ(*apple_speech_request_permission_command(plain), Json(true));

    // The fake opener records each run. Opening settings makes exactly one run, waits for it, and
    // includes a "privacy" argument.
    auto opener = std::make_shared<platform::FakeOpener>();
    platform::set_opener(opener);
    EXPECT_EQ(*open_speech_settings_command(plain), Json(nullptr));
    platform::set_opener(nullptr);
    auto runs = opener->runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].waited);
    EXPECT_NE(std::find(runs[0].argv.begin(), runs[0].argv.end(), "privacy"), runs[0].argv.end());
}

}  // namespace
}  // namespace voxtrel::apple_speech
