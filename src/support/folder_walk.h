#pragma once
// Walking and removing a folder tree by descriptors. Each entry is looked at relative to its
// folder's descriptor (fstatat without following), and a folder is entered with
// openat(O_NOFOLLOW | O_DIRECTORY) and only when it is still what was looked at, so no path is
// resolved again: a link put in place of a folder meanwhile is never followed, and the length of
// a path (a tree thousands of folders deep) never matters. At most a few dozen descriptors are
// open however deep the tree; a folder whose descriptor was given up is opened again through ".."
// from the one below it, and the walk stops should that no longer be the folder it left.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/result.h"

namespace voxtrel::support {

class FolderWalk;

struct FolderEntry {
    int folder_fd;             // the folder that holds the entry
    const char* name;          // its name there
    const struct stat& st;     // the entry itself (a link is not followed)
    const FolderWalk& walk;    // for path()
    std::filesystem::path path() const;  // the root's path joined with the names down to here
};

// `visit` sees every entry below the root, a folder before what it holds; a folder it answers
// true for is entered. `leave`, when given, sees each entered folder once all it holds was
// visited, with the descriptor of the folder that holds it. The walk fails only when a folder it
// must go back to is no longer where it was; a folder that cannot be opened or listed is passed
// to `unlisted` (with errno set) and not entered.
struct FolderVisitor {
    std::function<bool(const FolderEntry&)> visit;
    std::function<void(const FolderEntry&)> leave;
    std::function<void(const FolderEntry&)> unlisted;
};

Status walk_folder(int root_fd, const std::filesystem::path& root_path, const FolderVisitor& visitor);

// What remove_folder_contents and remove_tree did.
struct Removal {
    uint64_t file_bytes = 0;                  // data of the regular files removed
    size_t left = 0;                          // entries that could not be removed
    std::filesystem::path first_left;         // the first of them
    std::string first_reason;                 // and the system's reason
    bool removed() const { return left == 0; }
};

// Removes everything below the folder open at `fd` (`path` names it in what is reported). Links
// are removed, never followed; a folder without the owner's rights is given them first.
Removal remove_folder_contents(int fd, const std::filesystem::path& path);

// Removes `path` and everything below it when it is a folder, the name alone otherwise. A missing
// path is nothing to remove.
Removal remove_tree(const std::filesystem::path& path);

// Sets the mode of entry `name` of the folder open at `folder_fd` when it is still the entry `seen`
// describes, and never of a link or of what a link leads to. False when it was not changed.
bool change_mode_at(int folder_fd, const char* name, const struct stat& seen, mode_t mode);

// One line for the log: could not remove "<path>": N entries left, first "<below path>" (<reason>).
std::string removal_failure_text(const Removal& removal, const std::filesystem::path& path);

}  // namespace voxtrel::support
