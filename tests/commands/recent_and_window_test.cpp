/*
 * Tests the process-wide list of recent transcriptions, the commands that show and hide the
 * window, and the commands that open URLs and the microphone settings. The list is shared by every
 * case, so store_all first stores three tagged filler texts, then the case's texts, and reads
 * indices 0 to 2. It turns a failed read into an angle-bracketed error string, so one comparison
 * covers both outcomes. The URL test installs a FakeOpener process-wide and removes it at the end.
 */
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "platform/opener/fake_opener.h"
#include "platform/shell/fake_shell.h"
#include "test_support/temp_dir.h"

using namespace voxtrel;

namespace {

// The list is process-wide: each case first fills it with three texts of its own.
std::vector<std::string> store_all(const std::string& tag, const std::vector<std::string>& texts) {
    // Three fillers push out whatever earlier cases left in the three readable slots, so the
    // readback depends only on this case.
    for (int i = 1; i <= 3; ++i) commands::set_last_transcription_internal(tag + "-fill" + std::to_string(i));
    for (auto& t : texts) commands::set_last_transcription_internal(t);
    std::vector<std::string> out;
    for (size_t i = 0; i < 3; ++i) {
        auto r = commands::get_recent_transcription(i);
        out.push_back(r ? r.value() : "<" + r.error() + ">");
    }
    return out;
}

}  // namespace

TEST(RecentTranscripts, StoresTrimmedNewestFirstWithoutNeighbourDuplicates) {
    struct Case {
        std::string tag;
        std::vector<std::string> stored;
        std::vector<std::string> expected;
    } cases[] = {
        {"aba", {"a", "b", "a"}, {"a", "b", "a"}},
        {"aa", {"a", "a"}, {"a", "aa-fill3", "aa-fill2"}},
        {"abcd", {"a", "b", "c", "d"}, {"d", "c", "b"}},
        {"blank", {"  a  ", "  \n\t \u2003", ""}, {"a", "blank-fill3", "blank-fill2"}},
        {"trimdup", {"x", "\u00a0x\n"}, {"x", "trimdup-fill3", "trimdup-fill2"}},
    };
    for (auto& c : cases) EXPECT_EQ(store_all(c.tag, c.stored), c.expected) << c.tag;
    // After the cases the list is full, yet index 3 still fails, so at most three entries can be
    // read.
    auto missing = commands::get_recent_transcription(3);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No transcription has been captured yet");
}

TEST(RecentTranscripts, CommandsStoreAndRejectMissingIndices) {
    platform::FakeShell shell;
    Json args = {{"text", "  from the page "}};
    ASSERT_TRUE(commands::set_last_transcription_command({"set_last_transcription", args, &shell}).ok());
    // The command trimmed the page's text before storing it.
    EXPECT_EQ(commands::get_recent_transcription(0).value(), "from the page");
    // Index 7 is past the end, and the copy command answers with the same error as an empty list.
    Json index = {{"index", 7}};
    auto answer = commands::copy_recent_transcription_command({"copy_recent_transcription", index, &shell});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "No transcription has been captured yet");
}

TEST(WindowCommands, ShowAndHideMainAndIgnoreAMissingWindow) {
    platform::FakeShell shell;
    Json none = Json::object();
    // With no window labelled main, the command succeeds and does nothing.
    EXPECT_TRUE(commands::show_window_command({"show_window", none, &shell}).ok());  // no "main" yet
    ASSERT_TRUE(shell.create_window({.label = "main", .url = {}, .title = {}, .visible = false}).ok());
    ASSERT_TRUE(commands::show_window_command({"show_window", none, &shell}).ok());
    EXPECT_TRUE(shell.is_window_visible("main"));
    ASSERT_TRUE(commands::hide_window_command({"hide_window", none, &shell}).ok());
    EXPECT_FALSE(shell.is_window_visible("main"));
}

TEST(OpenExternalUrl, OpensOnlyWebAndMailLinksAsOneArgument) {
    auto opener = std::make_shared<platform::FakeOpener>();
    platform::set_opener(opener);
    voxtrel::testing::LogCapture log;
    // These are refused: other schemes, bare paths, strings starting with a dash, empty or
    // host-less URLs, malformed forms, a space in the URL, a mailto with no address, and a URL
    // with an embedded newline.
    const char* refused[] = {"file:///etc/passwd",
                             "javascript:alert(1)",
                             "/etc/passwd",
                             "-x",
                             "--help",
                             "",
                             "https://",
                             "https:evil",
                             "http://a b",
                             "x-scheme-handler:foo",
                             "mailto:",
                             "https://ok.example/\nfake log line"};
    for (const char* url : refused) {
        Json args = {{"url", url}};
        auto answer = commands::open_external_url_command({"open_external_url", args, nullptr});
        // A refused URL still gives a successful command with a null answer; only the log records
        // the refusal.
        ASSERT_TRUE(answer.ok());
        EXPECT_TRUE(answer.value().is_null());
        EXPECT_FALSE(commands::is_openable_url(url)) << url;
    }
    EXPECT_TRUE(opener->runs().empty());
    EXPECT_TRUE(log.contains("commands: refusing to open external URL: file:///etc/passwd"));
    // The newline URL must not put a second line into the log.
    EXPECT_FALSE(log.contains("\nfake log line"));

    // The scheme check ignores case, and a bracketed IPv6 host with a port is accepted.
    const char* allowed[] = {"https://example.com/a?b=c#d", "HTTP://Example.com", "mailto:someone@example.com",
                             "https://[::1]:8080/"};
    for (const char* url : allowed) {
        Json args = {{"url", url}};
        ASSERT_TRUE(commands::open_external_url_command({"open_external_url", args, nullptr}).ok());
    }
    auto runs = opener->runs();
    ASSERT_EQ(runs.size(), 4u);
    // The URL is passed as one argument after xdg-open, and the command waits for the opener.
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"xdg-open", "https://example.com/a?b=c#d"}));
    EXPECT_TRUE(runs[0].waited);
    EXPECT_TRUE(log.contains("commands: opening external URL: https://example.com/a?b=c#d"));

    Json none = Json::object();
    ASSERT_TRUE(commands::open_mic_settings_command({"open_mic_settings", none, nullptr}).ok());
    EXPECT_EQ(opener->runs().back().argv, (std::vector<std::string>{"gnome-control-center", "sound"}));
    // Uninstalls the opener so later tests do not see this fake.
    platform::set_opener(nullptr);
}
