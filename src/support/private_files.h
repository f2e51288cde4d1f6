#pragma once
// What the app keeps (settings, models, the page's storage with the user's transcripts and
// dictionary) is its user's alone, as a browser's profile is: folders 0700, files 0600, whatever
// the process's file-creation mask. The mask can only take rights away, so what is made here
// never opens up to others, and a mask of 022 (the usual one) no longer decides.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>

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

// Takes every right of group and others from `root` and from everything below it, and clears
// set-id bits; the owner's rights stay as they are. Links are neither followed nor changed, so
// nothing outside the tree is touched; a missing root, or one that is not a folder, is left
// alone. The number of entries changed.
size_t make_private_tree(const std::filesystem::path& root);

}  // namespace voxtrel::support
