// What the app keeps is its user's alone under the usual file-creation mask (022), and closing an
// open tree never reaches past its links. Run as an unprivileged user: root passes every check of
// rights.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/private_files.h"
#include "support/setting_file.h"
#include "test_support/nobody.h"
#include "test_support/run_in_child.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace fs = std::filesystem;

namespace voxtrel::support {
namespace {

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

void make_file(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "x";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_folder(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(PrivateFiles, WhatIsMadeIsTheOwnersAloneUnderTheUsualMask) {
    auto make_and_look = [] {
        ::umask(022);
        voxtrel::testing::TempDir dir;
        const fs::path existing = dir.path() / "share";
        make_folder(existing, 0755);

        const fs::path deep = existing / "app" / "models";
        ASSERT_TRUE(make_private_folder(deep).ok());
        EXPECT_EQ(mode_of(existing), 0755u);  // not the app's: left as it was
        EXPECT_EQ(mode_of(existing / "app"), 0700u);
        EXPECT_EQ(mode_of(deep), 0700u);
        EXPECT_TRUE(make_private_folder(deep).ok());  // there already

        make_file(existing / "a-file", 0644);
        EXPECT_FALSE(make_private_folder(existing / "a-file").ok());
        EXPECT_FALSE(make_private_folder(existing / "a-file" / "below").ok());

        const fs::path created = deep / "download.tmp";
        const int fd = create_private_file(created);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        EXPECT_EQ(mode_of(created), 0600u);
        EXPECT_EQ(create_private_file(created), -1);  // never an existing file
        EXPECT_EQ(errno, EEXIST);
        fs::create_symlink(existing / "elsewhere", deep / "link");
        EXPECT_EQ(create_private_file(deep / "link"), -1);  // nor through a link
        EXPECT_FALSE(fs::exists(existing / "elsewhere"));

        ASSERT_TRUE(write_setting_file(deep / "active_model.txt", "base").ok());
        EXPECT_EQ(mode_of(deep / "active_model.txt"), 0600u);
    };
    EXPECT_EQ(voxtrel::testing::run_as_nobody(make_and_look), "passed");
}

TEST(PrivateFiles, ClosingATreeTakesOnlyOthersRightsAndNeverFollowsLinks) {
    auto close_and_look = [] {
        voxtrel::testing::TempDir dir;
        const fs::path root = dir.path() / "data";
        const fs::path outside = dir.path() / "outside";
        make_folder(outside, 0755);
        make_file(outside / "notes.txt", 0644);
        make_folder(root / "models" / "inner", 0755);
        make_folder(root / "models", 0775);
        make_folder(root / "shared", 02775);
        make_folder(root, 0755);
        make_file(root / "settings.txt", 0644);
        make_file(root / "models" / "run.sh", 0755);
        make_file(root / "models" / "inner" / "kept.bin", 0600);  // private already
        fs::create_symlink(outside, root / "folder-link");
        fs::create_symlink(outside / "notes.txt", root / "models" / "file-link");

        EXPECT_EQ(make_private_tree(root).changed, 6u);
        const struct {
            fs::path path;
            mode_t mode;
        } after[] = {
            {root, 0700},
            {root / "settings.txt", 0600},
            {root / "models", 0700},
            {root / "models" / "inner", 0700},
            {root / "models" / "run.sh", 0700},
            {root / "models" / "inner" / "kept.bin", 0600},
            {root / "shared", 0700},  // the set-group-id bit goes too
            {outside, 0755},          // what the links lead to is not the app's
            {outside / "notes.txt", 0644},
        };
        for (const auto& a : after) EXPECT_EQ(mode_of(a.path), a.mode) << a.path;
        EXPECT_TRUE(fs::is_symlink(root / "folder-link"));
        EXPECT_EQ(make_private_tree(root).changed, 0u);  // nothing left to close

        const PrivateTree missing = make_private_tree(dir.path() / "missing");  // no failure, nothing said
        EXPECT_EQ(missing.changed, 0u);
        EXPECT_EQ(missing.left_as_is, "");
    };
    EXPECT_EQ(voxtrel::testing::run_as_nobody(close_and_look), "passed");
}

// The user the walks run as (run_as_nobody) and, when the suite runs as root, a second one
// beside it.
constexpr uid_t kWalker = 65534;
constexpr uid_t kOtherUser = 65533;

bool is_root() { return ::geteuid() == 0; }

void own(const fs::path& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

void become(uid_t uid) {
    if (!voxtrel::testing::become_user(uid).empty()) ::_exit(4);
}

// A process that swaps the folder `x` in `folder` with a link to `outside`, over and over
// (renameat2's exchange: the name is never missing), as `uid`, counting its swaps in `swaps`. It
// works through a descriptor of `folder`, so closing the folders above does not stop it.
pid_t start_swapper(const fs::path& folder, const fs::path& outside, uid_t uid, std::atomic<long>* swaps) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    become(uid);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::symlinkat(outside.c_str(), fd, "x.link") != 0) ::_exit(5);
    for (;;)
        if (::renameat2(fd, "x", fd, "x.link", RENAME_EXCHANGE) == 0) swaps->fetch_add(1);
}

void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Another user (or, run unprivileged, a process of the walker's own) swaps a folder inside the
// data folder with a link to a folder of the walker's outside it, whose files have the same names,
// while the walks run: nothing outside changes. A folder another user owns is not even entered,
// and is named once.
TEST(PrivateFiles, ALinkSwappedInDuringTheWalkLeadsNowhere) {
    for (const bool two_users : {false, true}) {
        SCOPED_TRACE(two_users ? "the swapper is another user" : "the swapper is the walker's own process");
        if (two_users && !is_root()) {
            std::cout << "[ SKIPPED ] a second user needs the suite run as root\n";
            continue;
        }
        voxtrel::testing::TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const uid_t walker = is_root() ? kWalker : ::geteuid();
        const uid_t swapper = two_users ? kOtherUser : walker;
        const fs::path root = dir.path() / "data", models = root / "models", folder = models / "att";
        const fs::path outside = dir.path() / "outside";
        constexpr int kFiles = 300;
        make_folder(folder / "x", 0755);
        make_folder(outside, 0755);
        for (int i = 0; i < kFiles; ++i) {
            make_file(folder / "x" / ("f" + std::to_string(i)), 0644);
            make_file(outside / ("f" + std::to_string(i)), 0644);
        }
        ::chmod(models.c_str(), 0777);  // left open by the user
        ::chmod(folder.c_str(), 0777);
        if (is_root()) {
            for (const auto& path : {dir.path(), root, models, outside}) own(path, walker);
            for (const auto& entry : fs::recursive_directory_iterator(outside)) own(entry.path(), walker);
            for (const auto& path : {folder, folder / "x"}) own(path, swapper);
            for (const auto& entry : fs::recursive_directory_iterator(folder / "x")) own(entry.path(), swapper);
        }
        auto* swaps = static_cast<std::atomic<long>*>(
            ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(swaps, MAP_FAILED);
        new (swaps) std::atomic<long>(0);
        const pid_t swapping = start_swapper(folder, outside, swapper, swaps);
        ASSERT_TRUE(voxtrel::testing::eventually([&] { return swaps->load() > 0; })) << "the swapper never swapped";
        auto walks = [&] {
            for (int walk = 0; walk < 100; ++walk) {
                const PrivateTree tree = make_private_tree(root);
                EXPECT_EQ(tree.left_as_is, "");
                if (two_users) {
                    EXPECT_EQ(tree.others, 1u);
                    EXPECT_EQ(tree.first_other, folder);
                }
                if (::testing::Test::HasFailure()) break;
            }
        };
        EXPECT_EQ(voxtrel::testing::run_as_nobody(walks), "passed");
        const long swapped = swaps->load();
        stop(swapping);
        EXPECT_GT(swapped, 100) << "the swaps did not run beside the walks";
        EXPECT_EQ(mode_of(outside), 0755u);
        int changed_outside = 0;
        for (int i = 0; i < kFiles; ++i) changed_outside += mode_of(outside / ("f" + std::to_string(i))) != 0644;
        EXPECT_EQ(changed_outside, 0) << "files outside the data folder were changed";
        EXPECT_EQ(mode_of(models), 0700u);
        EXPECT_EQ(mode_of(folder), two_users ? 0777u : 0700u);  // another user's folder is theirs
        ::munmap(swaps, sizeof(std::atomic<long>));
    }
}

// A root that is a link is followed only when the user owns the link and the folder it leads to;
// anything else is left with its reason. Entries another user owns inside are left and counted,
// and their folders not entered.
TEST(PrivateFiles, ALinkedRootIsFollowedOnlyWhenTheLinkAndItsFolderAreTheUsers) {
    auto own_links = [] {
        voxtrel::testing::TempDir dir;
        const fs::path elsewhere = dir.path() / "big-disk" / "models";
        make_folder(elsewhere, 0755);
        make_file(elsewhere / "model.bin", 0644);
        make_file(dir.path() / "a-file", 0644);
        fs::create_symlink(elsewhere, dir.path() / "models");
        fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
        fs::create_symlink(dir.path() / "a-file", dir.path() / "file-link");

        const PrivateTree followed = make_private_tree(dir.path() / "models");
        EXPECT_EQ(followed.left_as_is, "");
        EXPECT_EQ(followed.changed, 2u);
        EXPECT_EQ(mode_of(elsewhere), 0700u);
        EXPECT_EQ(mode_of(elsewhere / "model.bin"), 0600u);
        EXPECT_EQ(mode_of(elsewhere.parent_path()), 0755u);  // above the root: not the app's

        const struct {
            const char* root;
            const char* reason;
        } left[] = {
            {"dangling", "it is a link to no folder (No such file or directory)"},
            {"file-link", "it is a link to no folder (Not a directory)"},
            {"a-file", "it is not a folder"},
        };
        for (const auto& c : left) {
            const PrivateTree tree = make_private_tree(dir.path() / c.root);
            EXPECT_EQ(tree.left_as_is, c.reason) << c.root;
            EXPECT_EQ(tree.changed, 0u) << c.root;
        }
        EXPECT_EQ(mode_of(dir.path() / "a-file"), 0644u);
    };
    EXPECT_EQ(voxtrel::testing::run_as_nobody(own_links), "passed");

    if (!is_root()) {
        std::cout << "[ SKIPPED ] links and entries of a second user need the suite run as root\n";
        return;
    }
    voxtrel::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path mine = dir.path() / "mine", theirs = dir.path() / "theirs";
    make_folder(mine, 0755);
    make_file(mine / "notes.txt", 0644);
    make_folder(theirs, 0755);
    make_file(theirs / "notes.txt", 0644);
    fs::create_symlink(mine, dir.path() / "their-link-to-mine");
    fs::create_symlink(theirs, dir.path() / "my-link-to-theirs");
    // Inside a data folder of the walker's: a file and a folder another user owns, the folder
    // holding a file of the walker's.
    const fs::path data = dir.path() / "data";
    make_folder(data / "their-folder", 0777);
    make_file(data / "their-folder" / "my-file", 0644);
    make_file(data / "their-file", 0644);
    make_file(data / "my-file", 0644);
    ::chmod(data.c_str(), 0755);
    for (const auto& path : {dir.path(), mine, mine / "notes.txt", dir.path() / "my-link-to-theirs", data,
                             data / "their-folder" / "my-file", data / "my-file"})
        own(path, kWalker);
    for (const auto& path : {theirs, theirs / "notes.txt", dir.path() / "their-link-to-mine", data / "their-folder",
                             data / "their-file"})
        own(path, kOtherUser);
    auto beside_another_user = [&] {
        const struct {
            fs::path root;
            const char* reason;
        } left[] = {
            {dir.path() / "their-link-to-mine", "it is a link that another user owns"},
            {dir.path() / "my-link-to-theirs", "it is a link to a folder that another user owns"},
            {theirs, "another user owns it"},
        };
        for (const auto& c : left) EXPECT_EQ(make_private_tree(c.root).left_as_is, c.reason) << c.root;
        EXPECT_EQ(mode_of(mine), 0755u);  // reached only through another user's link
        EXPECT_EQ(mode_of(mine / "notes.txt"), 0644u);

        const PrivateTree tree = make_private_tree(data);
        EXPECT_EQ(tree.left_as_is, "");
        EXPECT_EQ(tree.changed, 2u);  // the data folder and my-file
        EXPECT_EQ(tree.others, 2u);
        EXPECT_EQ(mode_of(data / "my-file"), 0600u);
        EXPECT_EQ(mode_of(data / "their-file"), 0644u);
        EXPECT_EQ(mode_of(data / "their-folder"), 0777u);
        EXPECT_EQ(mode_of(data / "their-folder" / "my-file"), 0644u);  // their folder is not entered
    };
    EXPECT_EQ(voxtrel::testing::run_as_nobody(beside_another_user), "passed");
}

}  // namespace
}  // namespace voxtrel::support
