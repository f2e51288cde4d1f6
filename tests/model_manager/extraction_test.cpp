#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "archive_fixture.h"
#include "fixture.h"

namespace fs = std::filesystem;

namespace voxtrel::model_manager::test {
namespace {

class ExtractionTest : public ModelsFolderTest {
protected:
    void SetUp() override { fs::create_directories(models()); }

    fs::path archive() const { return models() / (std::string(MOONSHINE_FOLDER) + ".tar.bz2.tmp"); }
    fs::path expected() const { return models() / MOONSHINE_FOLDER; }

    support::Status extract(const Json& spec) {
        if (!make_archive(archive(), spec)) return support::err("no archive");
        return extract_model_archive(archive(), models(), expected(), "sherpa_moonshine");
    }

    // Everything below the models folder, as relative paths.
    std::set<std::string> tree() const {
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(models()))
            names.insert(fs::relative(e.path(), models()).string());
        return names;
    }
};

TEST_F(ExtractionTest, UnpacksTheModelFolderAndRemovesTheArchive) {
    struct Case {
        const char* name;
        Json spec;
    };
    Json dotted = moonshine_entries("./" + std::string(MOONSHINE_FOLDER));
    const Case cases[] = {
        {"plain entries", {{"entries", moonshine_entries()}}},
        {"entries under ./", {{"entries", dotted}}},
        {"two concatenated bzip2 streams", {{"entries", moonshine_entries(MOONSHINE_FOLDER, 200000)}, {"streams", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models());
        fs::create_directories(models());
        auto result = extract(c.spec);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_FALSE(fs::exists(archive()));
        EXPECT_TRUE(validate_required_files("sherpa_moonshine", expected()).ok());
        std::set<std::string> want = {MOONSHINE_FOLDER};
        for (auto file : required_files_for("sherpa_moonshine"))
            want.insert(std::string(MOONSHINE_FOLDER) + "/" + std::string(file));
        EXPECT_EQ(tree(), want);  // no staging folder left behind
    }
    // Every byte of the second stream arrived: the last file is whole.
    EXPECT_EQ(fs::file_size(expected() / "tokens.txt"), 200000u);
}

TEST_F(ExtractionTest, RefusesAndLeavesNothingButTheArchive) {
    const std::string folder = MOONSHINE_FOLDER;
    const std::string missing_tokens = "Missing Sherpa model file: " + (expected() / "tokens.txt").string();
    const std::string no_folder =
        "Archive extracted, but expected model directory was not found: " + expected().string();
    auto with = [&](Json extra) {
        Json entries = moonshine_entries();
        for (auto& e : extra) entries.push_back(e);
        return Json{{"entries", entries}};
    };
    Json without_tokens = moonshine_entries();
    without_tokens.erase(without_tokens.size() - 1);
    struct Case {
        const char* name;
        Json spec;
        std::string error;
    };
    const Case cases[] = {
        {"absolute path", with({{{"name", "/tmp/voxtrel-escape"}, {"text", "x"}}}),
         "Archive contains unsafe path: /tmp/voxtrel-escape"},
        {"parent component", with({{{"name", folder + "/../../escape"}, {"text", "x"}}}),
         "Archive contains unsafe path: " + folder + "/../../escape"},
        {"empty path", with({{{"name", ""}, {"text", "x"}}}), "Archive contains unsafe path: "},
        {"symbolic link after files",
         with({{{"name", folder + "/link"}, {"type", "symlink"}, {"target", "/etc/passwd"}}}),
         "Archive contains links, refusing to extract"},
        {"hard link", with({{{"name", folder + "/hard"}, {"type", "hardlink"}, {"target", folder + "/tokens.txt"}}}),
         "Archive contains links, refusing to extract"},
        {"fifo", with({{{"name", folder + "/pipe"}, {"type", "fifo"}}}),
         "Archive contains special files, refusing to extract"},
        {"device", with({{{"name", folder + "/null"}, {"type", "chardev"}}}),
         "Archive contains special files, refusing to extract"},
        {"other top folder", {{"entries", moonshine_entries("sherpa-onnx-other")}}, no_folder},
        {"missing required file", {{"entries", without_tokens}}, missing_tokens},
        {"no entries", {{"entries", Json::array()}}, no_folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models());
        fs::create_directories(models());
        auto result = extract(c.spec);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(tree(), std::set<std::string>{archive().filename().string()});
    }
    EXPECT_FALSE(fs::exists("/tmp/voxtrel-escape"));
}

TEST_F(ExtractionTest, EmptyArchiveFailsEvenWhenTheFolderExists) {
    install("stt-moonshine");
    const auto before = tree();
    auto result = extract({{"entries", Json::array()}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Archive extracted, but expected model directory was not found: " + expected().string());
    auto after = tree();
    after.erase(archive().filename().string());
    EXPECT_EQ(after, before);  // the existing folder is untouched
}

TEST_F(ExtractionTest, ReplacesAnOlderPartialFolder) {
    write_file(expected() / "stale.onnx", "old");
    write_file(expected() / "tokens.txt", "old");
    auto result = extract({{"entries", moonshine_entries()}});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(fs::exists(expected() / "stale.onnx"));
    EXPECT_EQ(fs::file_size(expected() / "tokens.txt"), 16u);
}

TEST_F(ExtractionTest, DamagedOrMissingArchivesFail) {
    // Cut short in the middle of a file's data.
    auto cut = extract({{"entries", moonshine_entries(MOONSHINE_FOLDER, 300000)}, {"truncate", 100000}});
    ASSERT_FALSE(cut.ok());
    EXPECT_TRUE(cut.error().starts_with("Archive entry failed: ") ||
                cut.error().starts_with("Archive extraction failed: "))
        << cut.error();
    EXPECT_FALSE(fs::exists(expected()));

    write_file(archive(), "this is not a bzip2 stream at all");
    auto garbage = extract_model_archive(archive(), models(), expected(), "sherpa_moonshine");
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error(), "Archive read failed: not a bzip2 stream");

    fs::remove(archive());
    auto missing = extract_model_archive(archive(), models(), expected(), "sherpa_moonshine");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Open archive failed: No such file or directory");
}

}  // namespace
}  // namespace voxtrel::model_manager::test
