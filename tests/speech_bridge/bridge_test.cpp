// The bridge's C functions over the scripted recogniser.
#include "speech_bridge/speech_bridge.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/recognizer/fake_recognizer.h"
#include "speech_bridge/bridge_testing.h"
#include "test_support/temp_dir.h"

namespace voxtrel {
namespace {

using platform::FakeRecognitionStep;
using platform::FakeSpeechRecognition;

// The fake is installed for each test and removed afterwards. The end wait is put back to 45
// seconds so a shortened wait does not carry into the next test.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override { platform::set_speech_recognition(fake_owner); }
    void TearDown() override {
        platform::set_speech_recognition(nullptr);
        speech_bridge::set_end_wait_for_testing(std::chrono::seconds(45));
    }
    // Zeroing the buffer first makes "no error written" read as an empty string, which EndOutcomes
    // compares against.
    uint64_t start(const char* locale = "en-US") {
        std::memset(buffer, 0, sizeof buffer);
        return vx_apple_speech_start_session(locale, nullptr, 0, buffer, sizeof buffer);
    }
    // The transcript of ending `id`; the error buffer is left in `buffer`.
    std::string end(uint64_t id) {
        std::memset(buffer, 0, sizeof buffer);
        // The returned string must be released with vx_apple_speech_free_string. It is expected to
        // be non-null even when ending fails.
        char* p = vx_apple_speech_end_session(id, buffer, sizeof buffer);
        EXPECT_NE(p, nullptr);
        std::string text = p ? p : "";
        vx_apple_speech_free_string(p);
        return text;
    }
    // 48000 Hz is the default rate; a rate of 0 is the refused case.
    bool push(uint64_t id, const std::vector<int16_t>& samples, uint32_t rate = 48000) {
        std::memset(buffer, 0, sizeof buffer);
        return vx_apple_speech_push_pcm(id, samples.data(), samples.size(), rate, buffer, sizeof buffer);
    }

    // fake_owner is declared first, so it already exists when the fake reference is bound to it.
    std::shared_ptr<FakeSpeechRecognition> fake_owner = std::make_shared<FakeSpeechRecognition>();
    FakeSpeechRecognition& fake = *fake_owner;
    char buffer[512] = {};
};

// Only the lowercase bare codes are aliased: "en", "pt", "yue" and "zh" gain a region, and empty
// or null text becomes "en-US". "EN", "YUE" and full tags pass through unchanged.
TEST(BridgeLocale, Aliases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"en", "en-US"},    {"pt", "pt-BR"}, {"yue", "zh-HK"}, {"zh", "zh-CN"},    {"", "en-US"},
                 {nullptr, "en-US"}, {"EN", "EN"},    {"YUE", "YUE"},   {"fr-CA", "fr-CA"}, {"en-GB", "en-GB"}};
    for (const auto& c : cases) EXPECT_EQ(vx_locale_from_c(c.in), c.out) << (c.in ? c.in : "(null)");
}

// A null buffer or a size of 0 writes nothing. Otherwise at most size - 1 bytes are copied and
// then terminated, so "longer than the buffer" with size 8 gives "longer ". A null message, or one
// that is not valid UTF-8, is replaced by the generic failure text; valid multi-byte UTF-8 such as
// "café" is kept.
TEST(BridgeErrorBuffer, CopyRules) {
    vx_copy_error(nullptr, 512, "ignored");  // writes nothing, does not crash
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    vx_copy_error(buf, 0, "message");
    EXPECT_EQ(std::string(buf, 8), "xxxxxxxx");
    struct Case {
        const char* message;
        size_t size;
        std::string expected;
    } cases[] = {
        {"short", 8, "short"},
        {"exactly", 8, "exactly"},                 // 7 bytes and the terminator fit
        {"longer than the buffer", 8, "longer "},  // cut to size - 1, terminated
        {"", 8, ""},
        {nullptr, 64, "System speech (PocketSphinx) failed"},
        {"bad \xff\xfe bytes", 64, "System speech (PocketSphinx) failed"},  // no UTF-8 form
        {"caf\xc3\xa9", 32, "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        char out[64];
        // Filling with 'x' means a missing terminator would show up as trailing x's in the
        // comparison.
        std::memset(out, 'x', sizeof out);
        vx_copy_error(out, c.size, c.message);
        EXPECT_EQ(std::string(out), c.expected) << (c.message ? c.message : "(null)");
    }
}

// Statuses 0 to 3 pass straight through. When nothing can be requested, the status is -1 and no
// locale counts as available.
TEST_F(Bridge, AuthorizationFollowsTheRecogniser) {
    for (int32_t status : {0, 1, 2, 3}) {
        fake.status = status;
        EXPECT_EQ(vx_apple_speech_authorization_status(), status);
    }
    fake.can_request = false;
    EXPECT_EQ(vx_apple_speech_authorization_status(), -1);
    EXPECT_FALSE(vx_apple_speech_is_available("en-US"));
}

// Only status 0 leads to a request. The result is granted when the final status is 3, whether it
// was already 3 or became 3 through the request. The request count is cumulative across cases.
TEST_F(Bridge, PermissionRequest) {
    struct Case {
        int32_t status;
        std::optional<int32_t> answer;
        bool granted;
        size_t requests;
    } cases[] = {{3, std::nullopt, true, 0}, {1, 3, false, 0}, {2, 3, false, 0}, {0, 3, true, 1}, {0, 1, false, 1}};
    size_t requests = 0;
    for (const auto& c : cases) {
        fake.status = c.status;
        fake.request_answer = c.answer;
        EXPECT_EQ(vx_apple_speech_request_permission(), c.granted) << c.status;
        requests += c.requests;
        EXPECT_EQ(fake.seen().authorization_requests, requests) << c.status;
    }
}

// When nothing can be asked, the request is skipped with a log line instead of calling into the
// recogniser.
TEST_F(Bridge, PermissionRequestWhereNothingCanBeAsked) {
    fake.can_request = false;
    testing::LogCapture log;
    EXPECT_FALSE(vx_apple_speech_request_permission());
    EXPECT_EQ(fake.seen().authorization_requests, 0u);
    EXPECT_TRUE(
        log.contains("Voxtrel: Speech recognition permission requested outside Voxtrel.app. Skipping to "
                     "prevent macOS TCC crash."));
}

// locales_asked shows "en" and null both being sent as "en-US", and "pt" as "pt-BR". Availability
// needs both on_device and available.
TEST_F(Bridge, Availability) {
    EXPECT_TRUE(vx_apple_speech_is_available("en"));
    EXPECT_TRUE(vx_apple_speech_is_available(nullptr));
    EXPECT_FALSE(vx_apple_speech_is_available("pt"));
    EXPECT_EQ(fake.seen().locales_asked, (std::vector<std::string>{"en-US", "en-US", "pt-BR"}));
    fake.on_device = false;
    EXPECT_FALSE(vx_apple_speech_is_available("en"));
    fake.on_device = true;
    fake.available = false;
    EXPECT_FALSE(vx_apple_speech_is_available("en"));
}

// The checks run in order: no request possible gives the install message, an uninstalled locale
// gives its own message, and a start error is passed on verbatim. No task is started in any of
// these cases.
TEST_F(Bridge, StartFailures) {
    fake.can_request = false;
    EXPECT_EQ(start(), 0u);
    EXPECT_STREQ(buffer,
                 "System speech (PocketSphinx) needs its US English model. Install the Debian package "
                 "pocketsphinx-en-us (sudo apt install pocketsphinx-en-us).");
    fake.can_request = true;
    EXPECT_EQ(start("de-DE"), 0u);
    EXPECT_STREQ(buffer, "System speech (PocketSphinx) does not have this language installed.");
    fake.start_error = "the model could not be loaded";
    EXPECT_EQ(start(), 0u);
    EXPECT_STREQ(buffer, "the model could not be loaded");
    EXPECT_EQ(fake.seen().tasks_started, 0u);
}

// The count of 4 includes a null and an empty string, and both are dropped before reaching the
// recogniser. Partial results are always requested.
TEST_F(Bridge, SessionRequestAndContextualStrings) {
    const char* strings[] = {"Voxtrel", nullptr, "", "PocketSphinx"};
    uint64_t id = vx_apple_speech_start_session("en", strings, 4, buffer, sizeof buffer);
    ASSERT_NE(id, 0u);
    auto seen = fake.seen();
    EXPECT_EQ(seen.contextual_strings, (std::vector<std::string>{"Voxtrel", "PocketSphinx"}));
    EXPECT_TRUE(seen.report_partial_results);
    EXPECT_EQ(end(id), "");
}

// Ids start at 1 or above, since 0 means a failed start, and they keep rising even after earlier
// sessions end.
TEST_F(Bridge, IdsCountUpAndAreNeverReused) {
    uint64_t a = start(), b = start();
    ASSERT_GE(a, 1u);
    EXPECT_GT(b, a);
    end(a);
    uint64_t c = start();
    EXPECT_GT(c, b);
    end(b);
    end(c);
}

// An unknown id still gets a non-null empty transcript from end, and push returns false; both
// write the not-found message.
TEST_F(Bridge, UnknownSession) {
    EXPECT_EQ(end(987654321), "");
    EXPECT_STREQ(buffer, "System speech (PocketSphinx) session not found.");
    EXPECT_FALSE(push(987654321, {1, 2, 3}));
    EXPECT_STREQ(buffer, "System speech (PocketSphinx) session not found.");
}

// An empty vector, or a null pointer with a count of 10, is accepted and forwards no samples.
TEST_F(Bridge, EmptyPushIsAccepted) {
    uint64_t id = start();
    EXPECT_TRUE(push(id, {}));
    EXPECT_TRUE(vx_apple_speech_push_pcm(id, nullptr, 10, 48000, buffer, sizeof buffer));
    EXPECT_EQ(end(id), "");
    EXPECT_EQ(fake.seen().samples, 0u);
}

// Partial text outlives a later error and suppresses its message. An error without text is
// reported as given, and an empty description is replaced by the generic text. Every ended session
// is removed.
TEST_F(Bridge, EndOutcomes) {
    struct Case {
        const char* name;
        std::vector<FakeRecognitionStep> script;
        std::string transcript;
        std::string message;
    } cases[] = {
        {"silence", {{0, true, "", true, std::nullopt}}, "", ""},
        {"final text",
         {{1, false, "go", false, std::nullopt}, {0, true, "go forward", true, std::nullopt}},
         "go forward",
         ""},
        {"error after partial text",
         {{1, false, "go for", false, std::nullopt}, {0, true, "", false, std::string("no final result")}},
         "go for",
         ""},
        {"error without text", {{0, true, "", false, std::string("the decoder failed")}}, "", "the decoder failed"},
        {"error without description",
         {{0, true, "", false, std::string("")}},
         "",
         "System speech (PocketSphinx) recognition failed."},
    };
    for (const auto& c : cases) {
        fake.script = c.script;
        uint64_t id = start();
        ASSERT_NE(id, 0u) << c.name;
        // 480 samples at 48000 Hz are 10 ms of audio.
        EXPECT_TRUE(push(id, std::vector<int16_t>(480, 100))) << c.name;
        EXPECT_EQ(end(id), c.transcript) << c.name;
        EXPECT_EQ(std::string(buffer), c.message) << c.name;
    }
    EXPECT_EQ(speech_bridge::session_count_for_testing(), 0u);
}

// With the wait cut to 200 ms, end gives up, cancels the task once, keeps the last partial text
// and still removes the session.
TEST_F(Bridge, EndGivesUpWaitingAndKeepsThePartialText) {
    fake.script = {{1, false, "half a sentence", false, std::nullopt}};  // never finishes
    speech_bridge::set_end_wait_for_testing(std::chrono::milliseconds(200));
    uint64_t id = start();
    EXPECT_TRUE(push(id, {1, 2, 3}));
    EXPECT_EQ(end(id), "half a sentence");
    EXPECT_EQ(fake.seen().cancels, 1u);
    EXPECT_EQ(speech_bridge::session_count_for_testing(), 0u);
}

TEST_F(Bridge, RefusedAudioCancelsAndRemovesTheSession) {
    fake.script = {};  // would never finish: ending it would wait the whole time
    uint64_t id = start();
    ASSERT_NE(id, 0u);
    size_t before = speech_bridge::session_count_for_testing();
    // Rate 0 makes the audio buffer fail. The bridge cancels the task and removes the session at
    // once, so the later end finds nothing and does not wait.
    EXPECT_FALSE(push(id, {1, 2, 3}, 0));
    EXPECT_STREQ(buffer, "Could not create the System speech (PocketSphinx) audio buffer.");
    EXPECT_EQ(fake.seen().cancels, 1u);
    EXPECT_EQ(speech_bridge::session_count_for_testing(), before - 1);
    EXPECT_EQ(end(id), "");
    EXPECT_STREQ(buffer, "System speech (PocketSphinx) session not found.");
}

}  // namespace
}  // namespace voxtrel
