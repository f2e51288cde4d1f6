// Removing a tree by descriptors: any depth (a path of many thousand bytes), links removed and
// never followed, and what cannot go said in one line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/folder_walk.h"
#include "support/leftovers.h"
#include "test_support/deep_tree.h"
#include "test_support/run_in_child.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;

namespace voxtrel::support {
namespace {

using voxtrel::testing::make_deep_tree;

// Run as nobody, both removals face the same tree: 3000 levels deep, holding a directory link that
// points outside it, with "d" at mode 0. Each must report 300 file bytes, leave no trace of the
// tree, and leave the linked folder's file in place.
TEST(FolderWalk, RemovesATreeOfAnyDepthAndNeverFollowsItsLinks) {
    auto remove_and_look = [] {
        voxtrel::testing::TempDir dir;
        const fs::path outside = dir.path() / "outside";
        fs::create_directories(outside);
        std::ofstream(outside / "keep") << "precious";
        for (const bool locked_temporary : {false, true}) {
            SCOPED_TRACE(locked_temporary ? "a temporary nobody holds" : "remove_tree");
            // The same path serves both rounds; the first round must remove it entirely before the
            // second rebuilds it.
            const fs::path tree = dir.path() / ".staging-model-abcdef";
            fs::create_directories(tree);
            make_deep_tree(tree, 3000);
            fs::create_directory_symlink(outside, tree / "link");
            // At mode 0 nobody can list "d", so a removal that still succeeds must have restored
            // the owner's rights before going down into it.
            ASSERT_EQ(::chmod((tree / "d").c_str(), 0), 0);  // the owner's rights are given back first
            uint64_t bytes = 0;
            if (locked_temporary) {
                const auto removed = remove_unowned_temporary(tree);
                ASSERT_TRUE(removed.has_value());
                bytes = *removed;
            } else {
                const Removal removal = remove_tree(tree);
                // The failure text is built only when the expectation fails, to say what stayed.
                EXPECT_TRUE(removal.removed()) << removal_failure_text(removal, tree);
                bytes = removal.file_bytes;
            }
            EXPECT_EQ(bytes, 300u);
            // symlink_status does not follow a link, so even a dangling link left under the tree's
            // name counts as something left.
            EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
            // The link was removed, not followed: what it pointed to is untouched.
            EXPECT_TRUE(fs::exists(outside / "keep"));
        }
        // A path that does not exist counts as removed.
        EXPECT_TRUE(remove_tree(dir.path() / "missing").removed());
    };
    EXPECT_EQ(voxtrel::testing::run_as_nobody(remove_and_look), "passed");
}

// Beside another user's folder, which the walker cannot empty: the rest goes, and one line names
// what stayed.
TEST(FolderWalk, WhatCannotBeRemovedIsSaidOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user's folder needs the suite run as root";
    voxtrel::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path tree = dir.path() / ".staging-model-abcdef";
    fs::create_directories(tree / "mine");
    fs::create_directories(tree / "theirs");
    std::ofstream(tree / "mine" / "a") << "a";
    std::ofstream(tree / "theirs" / "b") << "b";
    // The tree and "mine" belong to nobody, the user the check runs as, while "theirs" and its
    // file belong to another user. Nobody therefore cannot remove "b" from "theirs", and so cannot
    // remove "theirs" either.
    for (const auto& path : {tree, tree / "mine", tree / "mine" / "a"}) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    for (const auto& path : {tree / "theirs", tree / "theirs" / "b"}) ASSERT_EQ(::chown(path.c_str(), 65533, 65533), 0);
    auto remove_and_look = [&] {
        voxtrel::testing::LogCapture log;
        // Anything left makes the answer nullopt rather than a byte count.
        EXPECT_EQ(remove_unowned_temporary(tree), std::nullopt);
        EXPECT_FALSE(fs::exists(tree / "mine"));
        EXPECT_TRUE(fs::exists(tree / "theirs" / "b"));
        // Two entries stay, "theirs/b" and "theirs" itself, yet one line reports them, naming the
        // first that could not go and why.
        EXPECT_EQ(log.count("could not remove"), 1u) << log.text();
        EXPECT_TRUE(log.contains("support: could not remove \"" + tree.string() + "\": 2 entries left, first \"theirs/b\" (Permission denied)"))
            << log.text();
    };
    EXPECT_EQ(voxtrel::testing::run_as_nobody(remove_and_look), "passed");
}

}  // namespace
}  // namespace voxtrel::support
