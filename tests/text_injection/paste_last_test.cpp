// The module's command and the paste of the newest recent transcript (a recent-list command).
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "platform/pasteboard/fake_pasteboard.h"
#include "platform/synthetic_keys/fake_synthetic_keys.h"
#include "text_injection/commands.h"
#include "text_injection/text_injection.h"

namespace voxtrel::text_injection {
namespace {

// Installs fake pasteboard and synthetic-key backends, whose recorded calls and failure switches
// the tests inspect.
class PasteCommands : public ::testing::Test {
protected:
    void SetUp() override {
        board = std::make_shared<platform::FakePasteboard>();
        keys = std::make_shared<platform::FakeSyntheticKeys>();
        platform::set_pasteboard(board);
        platform::set_synthetic_keys(keys);
    }
    // Resets the process-wide backends so later tests do not keep using these fakes.
    void TearDown() override {
        platform::set_pasteboard(nullptr);
        platform::set_synthetic_keys(nullptr);
    }
    std::shared_ptr<platform::FakePasteboard> board;
    std::shared_ptr<platform::FakeSyntheticKeys> keys;
};

// One test: the recent list is process-wide and starts empty only once.
TEST_F(PasteCommands, PasteLastPastesTheNewestTranscriptOrAnswersWhyNot) {
    // The first call comes before anything has been recorded, and it must answer with an error
    // without touching the clipboard.
    Json none = Json::object();
    dispatch::Call call{"paste_last_transcription", none, nullptr};
    auto answer = commands::paste_last_transcription_command(call);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "No transcription has been captured yet");
    EXPECT_TRUE(board->calls().empty()) << "the clipboard is not touched";

    commands::set_last_transcription_internal("older words");
    // The later entry is the newest; its leading and trailing spaces are trimmed before it is
    // pasted.
    commands::set_last_transcription_internal("  the newest words ");
    answer = commands::paste_last_transcription_command(call);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer->is_null());
    // The second recorded clipboard call carries the text.
    EXPECT_EQ(board->calls().at(1), "set_text:the newest words");

    // Makes the fake key source fail to open, and paste_last_transcription must pass that error
    // through.
    keys->fail_open = true;
    auto status = commands::paste_last_transcription();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Failed to create event source");
}

TEST_F(PasteCommands, InjectTextCommandAnswersNullOrTheError) {
    Json args = {{"text", "typed by command"}};
    dispatch::Call call{"inject_text", args, nullptr};
    auto answer = inject_text_command(call);
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(board->calls().at(1), "set_text:typed by command");
    EXPECT_EQ(keys->events().size(), 6u);

    // The fake then refuses set_text, and the command answers with the copy error instead of
    // pressing keys.
    board->refuse_set = true;
    answer = inject_text_command(call);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Failed to copy text to clipboard");
}

}  // namespace
}  // namespace voxtrel::text_injection
