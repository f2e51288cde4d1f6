#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "archive_fixture.h"
#include "fixture.h"
#include "model_manager/download.h"
#include "model_manager/selection.h"
#include "test_support/deep_tree.h"
#include "test_support/nfs_lock.h"
#include "test_support/run_in_child.h"
#include "test_support/spawn.h"
#include "test_support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace voxtrel::model_manager::test {
namespace {

class ExtractionTest : public ModelsFolderTest {
protected:
    void SetUp() override { fs::create_directories(models()); }

    fs::path archive() const { return models() / (std::string(MOONSHINE_FOLDER) + ".tar.bz2.tmp"); }
    fs::path expected() const { return models() / MOONSHINE_FOLDER; }

    // `catalogue_bytes`: the download size the bound on unpacked bytes is taken from.
    support::Status extract(const Json& spec,
                            uint64_t catalogue_bytes = find_speech_model("stt-moonshine")->size_bytes) {
        if (!make_archive(archive(), spec)) return support::err("no archive");
        return extract_model_archive(archive(), models(), expected(), "sherpa_moonshine", catalogue_bytes);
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
    auto garbage = extract_model_archive(archive(), models(), expected(), "sherpa_moonshine", 1 << 20);
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error(), "Archive read failed: not a bzip2 stream");

    fs::remove(archive());
    auto missing = extract_model_archive(archive(), models(), expected(), "sherpa_moonshine", 1 << 20);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Open archive failed: No such file or directory");
}

}  // namespace
}  // namespace voxtrel::model_manager::test

namespace voxtrel::model_manager::test {
namespace {

// A few KB of bzip2 that expand to far more than the model may be: refused before the big file
// lands, as is a run of files that pass the bound together; the staging folder goes either way.
TEST_F(ExtractionTest, ArchivesThatUnpackPastTheBoundAreRefused) {
    constexpr uint64_t kCatalogue = 1 << 20;  // bound: four times this
    const std::string refusal =
        "Archive unpacks to more than 4194304 bytes, four times the model's download size; refusing to extract";
    const std::string folder = MOONSHINE_FOLDER;
    Json bomb = moonshine_entries();
    bomb.insert(bomb.begin() + 1, Json{{"name", folder + "/weights.onnx"}, {"zeros", 64 << 20}});
    Json several = moonshine_entries();
    for (int i = 0; i < 3; ++i)
        several.push_back({{"name", folder + "/part" + std::to_string(i) + ".onnx"}, {"zeros", 1500000}});
    Json within = moonshine_entries();
    within.push_back({{"name", folder + "/part.onnx"}, {"zeros", 4000000}});

    ASSERT_TRUE(make_archive(archive(), {{"entries", bomb}}));
    const uint64_t bomb_bytes = fs::file_size(archive());
    std::cout << "bomb: " << bomb_bytes << " bytes of bzip2 for " << (64 << 20) << " bytes of data\n";
    EXPECT_LT(bomb_bytes, 16u * 1024);
    auto refused = extract_model_archive(archive(), models(), expected(), "sherpa_moonshine", kCatalogue);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), refusal);
    EXPECT_EQ(tree(), std::set<std::string>{archive().filename().string()});

    fs::remove(archive());
    auto together = extract({{"entries", several}}, kCatalogue);
    ASSERT_FALSE(together.ok());
    EXPECT_EQ(together.error(), refusal);
    EXPECT_EQ(tree(), std::set<std::string>{archive().filename().string()});

    fs::remove(archive());
    auto fits = extract({{"entries", within}}, kCatalogue);
    ASSERT_TRUE(fits.ok()) << fits.error();
    EXPECT_EQ(fs::file_size(expected() / "part.onnx"), 4000000u);
}

// Folders and files of mode 0 in the archive come out so that their owner can read, change and
// remove them, and those the archive opens to everyone come out the owner's alone: checked as
// the user nobody when the test runs as root, which may do all of that anyway.
// An archive folders thousands deep is refused at the first entry past 32 folders, and its staging
// folder goes however deep it got; one that is 32 deep unpacks. A staging folder that deep left by
// an earlier version goes at the next start.
TEST_F(ExtractionTest, ArchivesNestedTooDeepAreRefusedAndLeaveNothing) {
    auto nested = [](int depth) {
        Json entries = moonshine_entries();
        std::string path = MOONSHINE_FOLDER;
        for (int level = 1; level <= depth; ++level) {
            path += "/a";
            entries.push_back({{"name", path}, {"type", "dir"}});
        }
        entries.push_back({{"name", path + "/bottom.txt"}, {"text", "x"}});
        return Json{{"entries", entries}};
    };
    auto deep = extract(nested(3000));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), "Archive nests folders more than 32 deep, refusing to extract");
    EXPECT_EQ(tree(), std::set<std::string>{archive().filename().string()});

    fs::remove(archive());
    auto deepest_allowed = extract(nested(31));  // the file lies 32 folders deep
    ASSERT_TRUE(deepest_allowed.ok()) << deepest_allowed.error();
    EXPECT_TRUE(fs::exists(expected() / "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/bottom.txt"));

    const fs::path left = models() / (".staging-" + std::string(MOONSHINE_FOLDER) + "-abcdef");
    fs::create_directory(left);
    voxtrel::testing::make_deep_tree(left, 3000);
    voxtrel::testing::LogCapture log;
    remove_download_leftovers();
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(log.contains("model_manager: removed leftover " + left.filename().string() + " (300 bytes)")) << log.text();
}

// Folders that the archive names only through its files' paths are as private as the rest,
// whatever the file-creation mask.
TEST_F(ExtractionTest, FoldersImpliedByFilesAreTheUsersAlone) {
    const mode_t mask = ::umask(002);
    Json entries = Json::array();
    for (const auto& e : moonshine_entries())
        if (e["type"] != "dir") entries.push_back(e);
    entries.push_back({{"name", std::string(MOONSHINE_FOLDER) + "/test_wavs/0.wav"}, {"text", "x"}});
    auto result = extract({{"entries", entries}});
    ::umask(mask);
    ASSERT_TRUE(result.ok()) << result.error();
    for (const auto& folder : {expected(), expected() / "test_wavs"})
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
    EXPECT_EQ(fs::status(expected() / "tokens.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ExtractionTest, UnpackedModesLetTheUserRemoveTheModel) {
    const std::string folder = MOONSHINE_FOLDER;
    Json entries = moonshine_entries();
    for (auto& e : entries) e["mode"] = 0;
    entries.push_back({{"name", folder + "/inner"}, {"type", "dir"}, {"mode", 0}});
    entries.push_back({{"name", folder + "/inner/file"}, {"text", "x"}, {"mode", 0}});
    entries.push_back({{"name", folder + "/open"}, {"type", "dir"}, {"mode", 0777}});
    entries.push_back({{"name", folder + "/open/file"}, {"text", "x"}, {"mode", 0777}});
    // The archive is made here: the child runs nothing from the build or the checkout.
    ASSERT_TRUE(make_archive(archive(), {{"entries", entries}}));
    auto extract_and_remove = [&] {
        auto result = extract_model_archive(archive(), models(), expected(), "sherpa_moonshine",
                                            find_speech_model("stt-moonshine")->size_bytes);
        ASSERT_TRUE(result.ok()) << result.error();
        for (const auto& path : {expected(), expected() / "inner"})
            EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_all, fs::perms::owner_all) << path;
        for (const auto& path : {expected() / "tokens.txt", expected() / "inner/file"})
            EXPECT_EQ(fs::status(path).permissions() & (fs::perms::owner_read | fs::perms::owner_write),
                      fs::perms::owner_read | fs::perms::owner_write)
                << path;
        for (const auto& path : {expected(), expected() / "open", expected() / "open/file", expected() / "tokens.txt"})
            EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
                << path;
        ASSERT_TRUE(delete_model("stt-moonshine", nullptr).ok());
        EXPECT_FALSE(fs::exists(expected()));
    };
    if (::geteuid() != 0) return extract_and_remove();
    for (const auto& path : {data_.path(), models(), archive()})
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
    EXPECT_EQ(voxtrel::testing::run_as_nobody(extract_and_remove), "passed");
}

}  // namespace
}  // namespace voxtrel::model_manager::test

namespace voxtrel::model_manager::test {
namespace {

// The staging folders that killed extractions leave: a real extraction in a child process, fed
// through a FIFO so that it stays inside its work until it is killed. While it runs its folder
// stays; once it was killed, deletion of the model or the next start removes it.
TEST_F(ExtractionTest, KilledExtractionsLeaveNothingBehindForLong) {
    if (const char* fed = std::getenv("VOXTREL_EXTRACTION_TEST_FIFO")) {
        const fs::path fifo = fed;
        (void)extract_model_archive(fifo, fifo.parent_path(), fifo.parent_path() / MOONSHINE_FOLDER, "sherpa_moonshine",
                                    1 << 30);
        return;
    }
    voxtrel::testing::TempDir made;
    const fs::path source = made.path() / "model.tar.bz2";
    ASSERT_TRUE(make_archive(source, {{"entries", moonshine_entries(MOONSHINE_FOLDER, 1'000'000)}, {"level", 1}}));
    const std::string bytes = *read_file(source);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto staging_folders = [&] {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(models()))
            if (!e.is_symlink() && is_staging_name(e.path().filename().string(), MOONSHINE_FOLDER))
                found.push_back(e.path());
        return found;
    };

    // Returns the staging folder of an extraction killed half-way.
    auto killed_extraction = [&]() -> fs::path {
        EXPECT_EQ(::mkfifo(archive().c_str(), 0600), 0);
        voxtrel::testing::Child child(
            {self, "--gtest_filter=ExtractionTest.KilledExtractionsLeaveNothingBehindForLong"},
            {.out = voxtrel::testing::Stream::null,
             .err = voxtrel::testing::Stream::null,
             // The killed child cannot remove its fixture's folder: it goes in ours.
             .env = {{"VOXTREL_EXTRACTION_TEST_FIFO", archive().string()}, {"TMPDIR", made.str()}}});
        const int fifo = ::open(archive().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fifo, 0);
        size_t sent = 0;
        const size_t part = bytes.size() * 3 / 5;
        EXPECT_TRUE(voxtrel::testing::eventually(
            [&] {
                const ssize_t n = ::write(fifo, bytes.data() + sent, std::min<size_t>(part - sent, 65536));
                if (n > 0) sent += static_cast<size_t>(n);
                return sent == part;
            },
            20s));
        fs::path staging;
        EXPECT_TRUE(voxtrel::testing::eventually(
            [&] {
                auto found = staging_folders();
                if (found.size() != 1) return false;
                staging = found.front();
                return voxtrel::testing::command_output("du -sb '" + staging.string() + "' | cut -f1") != "0\n" &&
                       fs::exists(staging / MOONSHINE_FOLDER);
            },
            20s))
            << voxtrel::testing::command_output("find '" + models().string() + "' -ls");
        // Held by the running extraction: neither a start nor a deletion takes it away.
        remove_download_leftovers();
        EXPECT_TRUE(fs::exists(staging));
        child.signal(SIGKILL);
        EXPECT_EQ(child.wait(), 128 + SIGKILL);
        ::close(fifo);
        fs::remove(archive());
        EXPECT_TRUE(fs::exists(staging));
        return staging;
    };

    voxtrel::testing::LogCapture log;
    const fs::path first = killed_extraction();
    ASSERT_TRUE(delete_model("stt-moonshine", nullptr).ok());
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(log.contains("model_manager: removed cache artifact " + first.filename().string()));

    // Beside the next one: things of other names or kinds that a start leaves alone, and a
    // download temporary nobody holds, which it removes.
    voxtrel::testing::TempDir elsewhere;
    write_file(elsewhere.path() / "keep", "precious");
    const std::string link_name = ".staging-" + std::string(MOONSHINE_FOLDER) + "-linked";
    fs::create_directory_symlink(elsewhere.path(), models() / link_name);
    write_file(models() / ".staging-something-else-abcdef" / "x", "x");
    write_file(models() / "notes.txt.tmp", "x");
    write_file(models() / "ggml-tiny.bin.tmp", std::string(1000, 'x'));
    const fs::path second = killed_extraction();
    remove_download_leftovers();
    EXPECT_FALSE(fs::exists(second));
    EXPECT_FALSE(fs::exists(models() / "ggml-tiny.bin.tmp"));
    EXPECT_TRUE(log.contains("model_manager: removed leftover " + second.filename().string() + " ("));
    EXPECT_TRUE(log.contains("model_manager: removed leftover ggml-tiny.bin.tmp (1000 bytes)"));
    EXPECT_TRUE(fs::is_symlink(models() / link_name));
    EXPECT_EQ(read_file(elsewhere.path() / "keep"), "precious");
    EXPECT_TRUE(fs::exists(models() / ".staging-something-else-abcdef" / "x"));
    EXPECT_TRUE(fs::exists(models() / "notes.txt.tmp"));
}

// Over NFS no folder can be locked: an extraction goes ahead with its staging folder unlocked, and
// the start's sweep, which cannot tell a running extraction's folder from a killed one's there,
// keeps such a folder; a download temporary nobody holds still goes.
TEST_F(ExtractionTest, OverNfsExtractionsGoAheadAndTheSweepKeepsWhatItCannotLock) {
    voxtrel::testing::ScopedLockCall nfs(voxtrel::testing::nfs_flock);
    auto result = extract({{"entries", moonshine_entries()}});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(validate_required_files("sherpa_moonshine", expected()).ok());
    const fs::path staging = models() / (".staging-" + std::string(MOONSHINE_FOLDER) + "-abcdef");
    write_file(staging / "x", "x");
    write_file(models() / "ggml-tiny.bin.tmp", std::string(1000, 'x'));
    remove_download_leftovers();
    EXPECT_TRUE(fs::exists(staging / "x"));
    EXPECT_FALSE(fs::exists(models() / "ggml-tiny.bin.tmp"));
}

}  // namespace
}  // namespace voxtrel::model_manager::test
