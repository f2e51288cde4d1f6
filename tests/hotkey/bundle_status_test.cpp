#include <gtest/gtest.h>

#include "hotkey/bundle_status.h"

namespace voxtrel::hotkey {
namespace {

TEST(BundleStatus, ClassifierTable) {
    struct Case {
        const char* report;
        const char* type;
    };
    const Case cases[] = {
        {"", "unsigned"},
        {"some.app: code object is not signed at all", "unsigned"},
        {"CodeDirectory v=20500\nSignature=adhoc\nTeamIdentifier=ABCDE12345", "adhoc"},
        {"Authority=Developer ID\nTeamIdentifier=ABCDE12345\nCodeDirectory v=20500", "developer"},
        {"CodeDirectory v=20500\nTeamIdentifier=not set", "unknown"},
        {"TeamIdentifier=not set\nTeamIdentifier=ABCDE12345", "unsigned"},
        {"CodeDirectory v=20400", "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_signature(c.report), c.type) << c.report;
}

TEST(BundleStatus, StatusFromAnInjectedInspector) {
    std::vector<std::filesystem::path> inspected;
    auto reporting = [&](const char* report) -> SignatureInspector {
        return [&, report](const std::filesystem::path& p) -> std::optional<std::string> {
            inspected.push_back(p);
            if (!report) return std::nullopt;
            return std::string(report);
        };
    };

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

TEST(BundleStatus, FolderToReveal) {
    using std::filesystem::path;
    EXPECT_EQ(app_folder_to_reveal(path("/a/Outer.app/Contents/Inner.app/Contents/MacOS/voxtrel")),
              path("/a/Outer.app/Contents/Inner.app"));
    EXPECT_EQ(app_folder_to_reveal(path("/a/Outer.APP/bin/voxtrel")), path("/a/Outer.APP/bin"))
        << "the extension is compared exactly";
    EXPECT_EQ(app_folder_to_reveal(path("/opt/voxtrel/bin/voxtrel")), path("/opt/voxtrel/bin"));
    EXPECT_FALSE(app_folder_to_reveal(std::nullopt).has_value());
}

}  // namespace
}  // namespace voxtrel::hotkey
