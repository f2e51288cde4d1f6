/*
 * Checks how the program reports whether it runs from an app bundle and how it is signed, using a
 * signature inspector passed in so that no signing tool is needed. It then checks the real answer
 * for this Linux test binary. It also checks that revealing the app runs xdg-open on the program's
 * own folder through the installed opener, without waiting, and that a failure to start it returns
 * the system's error text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "hotkey/bundle_status.h"
#include "platform/opener/fake_opener.h"

namespace voxtrel::hotkey {
namespace {

TEST(BundleStatus, StatusFromAnInjectedInspector) {
    std::vector<std::filesystem::path> inspected;
    // Returns an inspector that records each path it is asked about and answers `report`, or
    // nothing when `report` is null. `report` is copied into the inner function because that
    // function is called after `reporting` has returned.
    auto reporting = [&](const char* report) -> SignatureInspector {
        return [&, report](const std::filesystem::path& p) -> std::optional<std::string> {
            inspected.push_back(p);
            if (!report) return std::nullopt;
            return std::string(report);
        };
    };

    // A path inside a ".app" folder counts as bundled, and a report with "Signature=adhoc" gives
    // the type "adhoc"; the next case shows a report without it is signed with type "unknown".
    auto s = build_and_signature_status(std::filesystem::path("/Applications/Voxtrel.app/Contents/MacOS/voxtrel"),
                                        reporting("Signature=adhoc"));
    EXPECT_TRUE(s.is_bundled);
    EXPECT_TRUE(s.is_signed);
    EXPECT_EQ(s.signature_type, "adhoc");
    ASSERT_EQ(inspected.size(), 1u);
    EXPECT_EQ(inspected[0], "/Applications/Voxtrel.app/Contents/MacOS/voxtrel");

    s = build_and_signature_status(std::filesystem::path("/work/build/src/voxtrel"), reporting("CodeDirectory v=1"));
    EXPECT_FALSE(s.is_bundled);
    EXPECT_TRUE(s.is_signed);
    EXPECT_EQ(s.signature_type, "unknown");

    s = build_and_signature_status(std::filesystem::path("/usr/bin/voxtrel"), reporting(nullptr));
    EXPECT_EQ(s.signature_type, "unsigned") << "no signing tool";
    EXPECT_FALSE(s.is_signed);

    inspected.clear();
    s = build_and_signature_status(std::nullopt, reporting("Signature=adhoc"));
    EXPECT_FALSE(s.is_bundled);
    EXPECT_EQ(s.signature_type, "unsigned") << "unknown executable is not inspected";
    EXPECT_TRUE(inspected.empty());
}

TEST(BundleStatus, RunningProgramOnLinuxIsUnsignedWithKeysInOrder) {
    Json j = get_build_and_signature_status().to_json();
    EXPECT_EQ(j.dump(), R"({"is_bundled":false,"is_signed":false,"signature_type":"unsigned"})");
    ASSERT_TRUE(current_executable().has_value());
    EXPECT_EQ(current_executable()->filename(), "pill_tests");
}

// Linux programs are never inside an ".app" folder: the folder shown is the program's own.
TEST(BundleStatus, FolderToReveal) {
    using std::filesystem::path;
    EXPECT_EQ(app_folder_to_reveal(path("/opt/voxtrel/bin/voxtrel")), path("/opt/voxtrel/bin"));
    EXPECT_FALSE(app_folder_to_reveal(std::nullopt).has_value());

    auto opener = std::make_shared<platform::FakeOpener>();
    platform::set_opener(opener);
    auto revealed = reveal_app_in_finder();
    // The fake is removed before the assertions, since a failing ASSERT returns at once and would
    // leave it installed for later tests.
    platform::set_opener(nullptr);
    ASSERT_TRUE(revealed) << revealed.error();
    auto runs = opener->runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"xdg-open", current_executable()->parent_path().string()}));
    EXPECT_FALSE(runs[0].waited);
}

// The real opener with a program that cannot be started: the command answers the system's error.
TEST(BundleStatus, RevealAnswersWhyTheFileManagerCouldNotStart) {
    platform::set_opener(platform::make_linux_opener("/nonexistent/xdg-open"));
    auto revealed = reveal_app_in_finder();
    platform::set_opener(nullptr);
    ASSERT_FALSE(revealed);
    EXPECT_EQ(revealed.error(), std::string("Failed to open the file manager: ") + std::strerror(ENOENT));
}

}  // namespace
}  // namespace voxtrel::hotkey
