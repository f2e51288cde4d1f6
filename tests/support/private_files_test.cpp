// What the app keeps is its user's alone under the usual file-creation mask (022), and closing an
// open tree never reaches past its links. Run as an unprivileged user: root passes every check of
// rights.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/private_files.h"
#include "support/setting_file.h"
#include "test_support/run_in_child.h"
#include "test_support/temp_dir.h"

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

        EXPECT_EQ(make_private_tree(root), 6u);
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
        EXPECT_EQ(make_private_tree(root), 0u);  // nothing left to close

        // A root that is a link is not followed; a missing one is no failure.
        const fs::path linked_root = dir.path() / "linked-root";
        fs::create_symlink(outside, linked_root);
        EXPECT_EQ(make_private_tree(linked_root), 0u);
        EXPECT_EQ(mode_of(outside), 0755u);
        EXPECT_EQ(make_private_tree(dir.path() / "missing"), 0u);
    };
    EXPECT_EQ(voxtrel::testing::run_as_nobody(close_and_look), "passed");
}

}  // namespace
}  // namespace voxtrel::support
