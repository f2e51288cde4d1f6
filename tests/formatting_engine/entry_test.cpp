// The formatting entry, the active-engine record and its commands.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "formatting_engine/commands.h"
#include "formatting_engine/formatting_engine.h"
#include "test_support/temp_dir.h"

namespace fe = voxtrel::formatting_engine;
using voxtrel::testing::LogCapture;

namespace {

// LOAD_IN_FLIGHT and the active-formatter record are process-wide, so both are cleared before and
// after each case.
class FormattingEntry : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        fe::LOAD_IN_FLIGHT.store(false);
        // lock_active_formatter returns a guard over the optional record, and reset empties it
        // while the lock is held.
        fe::lock_active_formatter()->reset();
    }
    // Copies the value out under the lock, so callers compare a snapshot.
    static std::optional<std::string> active() { return *fe::lock_active_formatter(); }
};

TEST_F(FormattingEntry, BlankTextComesBackUnchangedAndSilently) {
    // Whitespace-only and empty text come back unchanged and nothing is logged, whether cleanup is
    // on or off.
    for (bool enabled : {false, true}) {
        LogCapture log;
        EXPECT_EQ(fe::format_text_if_enabled("  \n \n", enabled, "", {"GitHub"}, "en"), "  \n \n");
        EXPECT_EQ(fe::format_text_if_enabled("", enabled, "", {}, "en"), "");
        EXPECT_EQ(log.text(), "");
    }
    EXPECT_FALSE(active());  // nothing was activated either
}

TEST_F(FormattingEntry, CleanupOffAppliesOnlyTheCasing) {
    LogCapture log;
    // With cleanup off only the vocabulary casing applies: the text keeps its lowercase start and
    // gets no final period.
    EXPECT_EQ(fe::format_text_if_enabled("i push to git hub daily", false, "", {"GitHub"}, "en"),
              "i push to GitHub daily");
    // Terms of the page's prompt count as well, after the keywords.
    EXPECT_EQ(fe::format_text_if_enabled("ship node js with git hub", false,
                                         "Custom vocabulary terms must be used as canonical spelling and casing "
                                         "whenever the transcript refers to them: Node.js, GitHub\n\nBe brief.",
                                         {}, "en"),
              "ship Node.js with GitHub");
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(active());
}

TEST_F(FormattingEntry, FirstCleanupActivatesTheBuiltInRules) {
    LogCapture log;
    // With nothing active, the first cleanup activates the built-in marker after an unload. The
    // 24-character input becomes "Hello, world yes.", which is 17 characters, and those are the
    // counts the log reports.
    EXPECT_EQ(fe::format_text_if_enabled("hello comma world um yes", true, "", {}, "en"), "Hello, world yes.");
    EXPECT_EQ(active(), std::string(fe::kBuiltinCleanupMarker));
    std::string text = log.text();
    EXPECT_NE(text.find("formatter: unloaded model\n"), std::string::npos) << text;
    EXPECT_NE(text.find("formatting_engine: formatted text in "), std::string::npos) << text;
    EXPECT_NE(text.find("formatting_engine: cleanup OK (24 chars -> 17 chars)\n"), std::string::npos) << text;
}

TEST_F(FormattingEntry, LanguageReachesTheBuiltInRules) {
    // The language code reaches the rules: pt keeps the word um, while en drops it.
    EXPECT_EQ(fe::format_text_if_enabled("eu tenho um carro", true, "", {}, "pt"), "Eu tenho um carro.");
    EXPECT_EQ(fe::format_text_if_enabled("i have um a car", true, "", {}, "en"), "I have a car.");
}

TEST_F(FormattingEntry, CharacterCountsAreScalarValues) {
    LogCapture log;
    // Counts are Unicode scalar values, so the six characters count as 6, not as their 18 UTF-8
    // bytes.
    EXPECT_EQ(fe::format_text_if_enabled("\u6211\u4eec\u660e\u5929\u89c1\u3002", true, "", {}, "zh"),
              "\u6211\u4eec\u660e\u5929\u89c1\u3002");
    EXPECT_TRUE(log.contains("cleanup OK (6 chars -> 6 chars)")) << log.text();
}

TEST_F(FormattingEntry, LoadInFlightLeavesTheTextCasedOnly) {
    // While a load is in flight cleanup is skipped: only casing applies and nothing is activated.
    fe::LOAD_IN_FLIGHT.store(true);
    LogCapture log;
    EXPECT_EQ(fe::format_text_if_enabled("i push to git hub daily", true, "", {"GitHub"}, "en"),
              "i push to GitHub daily");
    EXPECT_TRUE(log.contains("formatter: model still loading; leaving this transcript unformatted\n")) << log.text();
    EXPECT_FALSE(active());
}

TEST_F(FormattingEntry, LanguageModelFailureFallsBackToTheBuiltInRules) {
    // The file exists but no server was started for it, so the model path fails. The built-in
    // rules then clean the text, and the record keeps the model path.
    voxtrel::testing::TempDir dir;
    std::string model = dir.str() + "/cleanup.gguf";
    std::ofstream(model) << "weights";
    *fe::lock_active_formatter() = model;
    LogCapture log;
    EXPECT_EQ(fe::format_text_if_enabled("note colon call mom", true, "", {}, "en"), "Note: call mom.");
    EXPECT_TRUE(
        log.contains("formatting_engine: Qwen formatter failed, falling back to built-in cleanup: "
                     "The selected formatting model is not loaded\n"))
        << log.text();
    EXPECT_EQ(active(), model);  // a failed cleanup does not change the choice
}

TEST_F(FormattingEntry, MissingModelFileIsReportedInTheFallback) {
    *fe::lock_active_formatter() = std::string("/nonexistent/voxtrel/cleanup.gguf");
    LogCapture log;
    EXPECT_EQ(fe::format_text_if_enabled("ok", true, "", {}, "en"), "Ok.");
    EXPECT_TRUE(log.contains("built-in cleanup: Formatting model not found: /nonexistent/voxtrel/cleanup.gguf\n"))
        << log.text();
}

TEST_F(FormattingEntry, PoisonedRecordIsTakenOverWithItsValue) {
    *fe::lock_active_formatter() = std::string(fe::kBuiltinCleanupMarker);
    // Throwing while the guard is held marks the record poisoned. The next access logs the
    // recovery once, clears the mark and keeps the stored value.
    try {
        auto held = fe::lock_active_formatter();
        throw std::runtime_error("failed while holding the record");
    } catch (const std::runtime_error&) {}
    LogCapture log;
    EXPECT_EQ(fe::get_formatting_model_name(), std::string(fe::kBuiltinCleanupMarker));
    EXPECT_EQ(fe::get_formatting_model_name(), std::string(fe::kBuiltinCleanupMarker));
    std::string text = log.text();
    EXPECT_NE(text.find("formatter: ACTIVE_MODEL mutex was poisoned; recovering\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("recovering"), text.rfind("recovering"));  // once: the mark is cleared
}

TEST_F(FormattingEntry, CommandsAnswerTheCurrentState) {
    voxtrel::Json args = voxtrel::Json::object();
    voxtrel::dispatch::Call call{"is_formatting_loaded", args, nullptr};

    auto loaded = fe::is_formatting_loaded_command(call);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, voxtrel::Json(false));
    auto name = fe::get_formatting_model_name_command(call);
    ASSERT_TRUE(name.ok());
    EXPECT_TRUE(name->is_null());

    // Loading the marker needs no file. The name command then reports a fixed engine id instead of
    // the marker string.
    ASSERT_TRUE(fe::load_formatting_model(fe::kBuiltinCleanupMarker).ok());
    EXPECT_EQ(*fe::is_formatting_loaded_command(call), voxtrel::Json(true));
    EXPECT_EQ(*fe::get_formatting_model_name_command(call), voxtrel::Json("apple-foundation-onboard"));

    LogCapture log;
    auto unloaded = fe::unload_formatting_model_command(call);
    ASSERT_TRUE(unloaded.ok());
    EXPECT_TRUE(unloaded->is_null());
    EXPECT_TRUE(log.contains("formatter: unloaded model\n"));
    EXPECT_EQ(*fe::is_formatting_loaded_command(call), voxtrel::Json(false));
    EXPECT_TRUE(fe::get_formatting_model_name_command(call)->is_null());
}

TEST_F(FormattingEntry, UnloadWithNothingActiveStillLogs) {
    LogCapture log;
    // Unloading logs even when nothing was active.
    fe::unload_model();
    EXPECT_TRUE(log.contains("formatter: unloaded model\n"));
    EXPECT_FALSE(active());
}

TEST_F(FormattingEntry, LoadingAMissingModelFileFails) {
    // A missing file is refused before anything is recorded, so the record stays empty.
    auto status = fe::load_formatting_model("/nonexistent/voxtrel/cleanup.gguf");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Formatting model not found: /nonexistent/voxtrel/cleanup.gguf");
    EXPECT_FALSE(active());
}

}  // namespace
