#pragma once
// What the app keeps (settings, models, the page's storage with the user's transcripts and
// dictionary) is its user's alone, as a browser's profile is: folders 0700, files 0600, whatever
// the process's file-creation mask. The mask can only take rights away, so what is made here
// never opens up to others, and a mask of 022 (the usual one) no longer decides.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/result.h"

namespace voxtrel::support {

inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;
// The rights left to what is kept: the owner's only.
inline constexpr mode_t kOwnerRights = 0700;

// Makes `folder` and each missing folder above it with 0700. A folder that exists is left as it
// is (links to folders are followed): make_private_tree is what tightens. The error is the
// system's reason.
Status make_private_folder(const std::filesystem::path& folder);

// Creates `path` anew for writing, 0600: never an existing file, never through a link. The
// descriptor (close-on-exec), or -1 with errno set.
int create_private_file(const std::filesystem::path& path);

// What make_private_tree did, and what it left as it was.
struct PrivateTree {
    size_t changed = 0;                       // entries whose rights were taken
    size_t others = 0;                        // entries another user owns, neither changed nor entered
    std::filesystem::path first_other;        // the first of them
    std::string left_as_is;                   // why the root (or the rest of the walk) was left alone
};

// Takes every right of group and others from `root` and from everything below it, and clears
// set-id bits; the owner's rights stay as they are. The walk goes by descriptors (folder_walk.h):
// links below the root are neither followed nor changed, and an entry another user owns is
// neither changed nor entered, so nothing outside the tree, and nothing of theirs, is touched. A
// root that is a link is followed when the user owns the link and the folder it leads to; any
// other link, a root another user owns, or one that is not a folder is left alone and said so in
// `left_as_is`. A missing root is nothing to do.
PrivateTree make_private_tree(const std::filesystem::path& root);

}  // namespace voxtrel::support
