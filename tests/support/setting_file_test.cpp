// One-line setting files on real files in a temporary folder: what a read accepts, what counts
// as absent (and is logged), and that a write replaces the name instead of writing through it.
#include "support/setting_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "test_support/temp_dir.h"

namespace voxtrel::support {
namespace {

namespace fs = std::filesystem;
using voxtrel::testing::LogCapture;
using voxtrel::testing::TempDir;

// Writes the bytes exactly as given, in binary, and replaces whatever the file held before.
void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Reads the whole file byte for byte; a file that cannot be opened gives an empty string.
std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names are sorted so that a comparison does not depend on the order in which the folder lists
// its entries. The write tests use it to show that nothing but the setting is left beside it.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SettingFile, ReadsRegularFilesTrimmedAndFollowsLinks) {
    TempDir dir;
    const fs::path file = dir.path() / "setting.txt";
    LogCapture log;
    EXPECT_EQ(read_setting_file(file, "tag"), std::nullopt);  // missing: absent, not worth a line

    // White space around the value, non-ASCII included, is trimmed. A file that is present but
    // empty reads as an empty value, not as absent.
    put(file, "\xe2\x80\x83 value \n");
    EXPECT_EQ(read_setting_file(file, "tag"), "value");
    put(file, "");
    EXPECT_EQ(read_setting_file(file, "tag"), "");

    put(dir.path() / "elsewhere.txt", "from the target");
    const fs::path link = dir.path() / "link.txt";
    fs::create_symlink(dir.path() / "elsewhere.txt", link);
    EXPECT_EQ(read_setting_file(link, "tag"), "from the target");
    // None of the reads above may log anything, including the read of the missing file.
    EXPECT_EQ(log.text(), "");
}

TEST(SettingFile, UnusableFilesCountAsAbsentWithOneLineNamingThem) {
    TempDir dir;
    const fs::path file = dir.path() / "setting.txt";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string reason;
    };
    // The sixth case depends on privilege: root would read a file with no permission bits, so root
    // is given a path that has to pass through a regular file instead.
    const bool root = ::geteuid() == 0;
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "a FIFO, not a regular file"},
        {"folder", [&] { fs::create_directory(file); }, "a folder, not a regular file"},
        {"device", [&] { fs::create_symlink("/dev/null", file); }, "a device, not a regular file"},
        {"link loop", [&] { fs::create_symlink(file, file); }, "Too many levels of symbolic links"},
        {"dangling link", [&] { fs::create_symlink(dir.path() / "gone", file); }, "a link that leads nowhere"},
        // Root reads files whatever their permission bits; a path through a file fails for anyone.
        root ? Case{"link through a file",
                    [&] {
                        put(dir.path() / "plain", "x");
                        // The link leads to plain/inner, and resolving it needs "plain" to be a
                        // folder, so the open fails with ENOTDIR.
                        fs::create_symlink(dir.path() / "plain" / "inner", file);
                    },
                    "Not a directory"}
             : Case{"no permission",
                    [&] {
                        put(file, "secret");
                        // With every permission bit cleared, the open fails for an unprivileged
                        // user with EACCES.
                        fs::permissions(file, fs::perms::none);
                    },
                    "Permission denied"},
        // A regular file whose read fails after the open.
        {"read error", [&] { fs::create_symlink("/proc/self/mem", file); }, "Input/output error"},
        {"not UTF-8", [&] { put(file, "\xff\xfe"); }, "not UTF-8 text"},
        {"too long", [&] { put(file, std::string(kMaxSettingFileBytes + 1, 'a')); }, "longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with nothing at the path. remove_all takes away a link itself, not its
        // target, and also takes away the folder left by the folder case.
        fs::remove_all(file);
        c.make();
        LogCapture log;
        EXPECT_EQ(read_setting_file(file, "tag"), std::nullopt);
        // For the too-long case the expected text names 65536 while the file is
        // kMaxSettingFileBytes + 1 bytes long, so this case holds only while that limit is 65536.
        const std::string line = "tag: setting file \"" + file.string() + "\" counts as absent: " + c.reason + "\n";
        const std::string text = log.text();
        EXPECT_NE(text.find(line), std::string::npos) << text;
        // A single newline in the captured log means exactly one line is written for each rejected
        // read, with nothing else logged around it.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

TEST(SettingFile, WriteReplacesTheNameAndNeverWritesThroughIt) {
    TempDir dir;
    const fs::path folder = dir.path() / "models";
    fs::create_directory(folder);
    const fs::path file = folder / "setting.txt";
    const fs::path outside = dir.path() / "outside.txt";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"missing", [] {}},
        {"longer old value", [&] { put(file, "a much longer old value"); }},
        {"link to an outside file",
         [&] {
             put(outside, "outside bytes\n");
             fs::create_symlink(outside, file);
         }},
        {"dangling link", [&] { fs::create_symlink(outside, file); }},
        {"link loop", [&] { fs::create_symlink(file, file); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets both the setting's name and the outside file, so that a link left by one case
        // cannot lead the next case's write to an old target.
        fs::remove_all(file);
        fs::remove(outside);
        c.make();
        const bool had_outside = fs::exists(outside);
        // Takes a snapshot of the outside file before the write, so the checks below can show it
        // was neither created, changed nor removed.
        const std::string outside_before = had_outside ? bytes_of(outside) : "";

        // The result tests true on success. The failure tests below read the reason as text
        // through error().
        ASSERT_TRUE(write_setting_file(file, "new"));
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));  // then reading it cannot block
        EXPECT_EQ(bytes_of(file), "new");
        // For the dangling link, the write must not create the file the link points to.
        EXPECT_EQ(fs::exists(outside), had_outside);
        if (had_outside) {
            // For the link to the outside file, the target keeps its old bytes while the name now
            // holds a new regular file.
            EXPECT_EQ(bytes_of(outside), outside_before);
        }
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"setting.txt"});  // no temporary left
    }
}

TEST(SettingFile, FailedWriteKeepsTheOldStateAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path folder = dir.path() / "models";
    fs::create_directory(folder);
    const fs::path file = folder / "setting.txt";

    // A folder in the setting's place cannot be replaced by a file.
    fs::create_directory(file);
    // Replacing a folder with a file fails with the system's text for EISDIR, and the folder stays
    // in place.
    auto over_folder = write_setting_file(file, "new");
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error(), "Is a directory");
    EXPECT_TRUE(fs::is_directory(file));
    // Even on this failure, no temporary file is left beside the setting.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"setting.txt"});

    // The folder itself is missing: nothing is created anywhere.
    auto no_folder = write_setting_file(dir.path() / "missing" / "setting.txt", "new");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "No such file or directory");
    // The missing parent is not created on the way.
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(SettingFile, RemoveTakesTheNameNotItsTarget) {
    TempDir dir;
    const fs::path file = dir.path() / "setting.txt";
    const fs::path outside = dir.path() / "outside.txt";
    EXPECT_TRUE(remove_setting_file(file));  // missing: success

    put(outside, "kept");
    fs::create_symlink(outside, file);
    ASSERT_TRUE(remove_setting_file(file));
    // symlink_status looks at the link itself. A plain exists(file) would follow the link to the
    // outside file and still find it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_EQ(bytes_of(outside), "kept");

    fs::create_directory(file);  // never removed as if it were a setting
    auto folder = remove_setting_file(file);
    ASSERT_FALSE(folder);
    // The same EISDIR text as a failed write: a folder at the setting's name is refused, not
    // removed.
    EXPECT_EQ(folder.error(), "Is a directory");
    EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
}  // namespace voxtrel::support
