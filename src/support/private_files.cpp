/*
 * Creates private folders and files, and tightens an existing tree to its owner's rights.
 * make_private_folder climbs to the nearest existing folder and creates the rest top-down.
 * make_private_tree checks and opens the root with open_root and tightens the root through its
 * descriptor. It then lets walk_folder visit everything below, skipping links and other users'
 * entries, tightening the rest through their parent's descriptor and entering only folders, with
 * all outcomes gathered in one PrivateTree.
 */
#include "support/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/folder_walk.h"

namespace fs = std::filesystem;

namespace voxtrel::support {

Status make_private_folder(const fs::path& folder) {
    // The missing folders from the nearest existing one down, made in that order.
    std::vector<fs::path> missing;
    fs::path at = folder;
    struct stat st {};
    // Each stat that fails with ENOENT records a missing folder and steps up; for /a/b/c with only
    // /a present, missing ends as [/a/b/c, /a/b].
    while (!at.empty() && ::stat(at.c_str(), &st) != 0) {
        if (errno != ENOENT) return err(std::strerror(errno));
        missing.push_back(at);
        // Stops at the file-system root; a relative path ends instead when its parent becomes
        // empty.
        if (!at.has_relative_path() || at.parent_path() == at) break;
        at = at.parent_path();
    }
    // Only when nothing was missing does st describe the folder itself, so only then can an
    // existing non-folder be reported.
    if (missing.empty() && !S_ISDIR(st.st_mode)) return err(std::strerror(ENOTDIR));
    // Reverse order makes parents before children; EEXIST is accepted so a folder made in between
    // by someone else does not fail the call.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return err(std::strerror(errno));
    return {};
}

int create_private_file(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
}

namespace {

// Keeps the owner's three bits only and drops group, others and set-id and sticky bits: 04755
// becomes 0700, and 0644 becomes 0600.
mode_t closed_mode(mode_t mode) { return mode & kOwnerRights; }
bool is_closed(mode_t mode) { return (mode & 07777) == closed_mode(mode); }

// The root's descriptor (O_RDONLY), or -1 with the reason it is left alone; `why` stays empty for
// a missing root.
int open_root(const fs::path& root, std::string& why) {
    struct stat named {};
    if (::lstat(root.c_str(), &named) != 0) {
        if (errno != ENOENT) why = std::string("it cannot be looked at (") + std::strerror(errno) + ")";
        return -1;
    }
    const uid_t me = ::geteuid();
    const bool link = S_ISLNK(named.st_mode);
    if (link && named.st_uid != me) {
        why = "it is a link that another user owns";
        return -1;
    }
    if (!link && !S_ISDIR(named.st_mode)) {
        why = "it is not a folder";
        return -1;
    }
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        why = link ? std::string("it is a link to no folder (") + std::strerror(errno) + ")"
                   : std::string("it cannot be opened (") + std::strerror(errno) + ")";
        return -1;
    }
    struct stat opened {};
    // For a root that is not a link, device and inode must match what lstat saw, so a swap between
    // the two calls is caught.
    if (::fstat(fd, &opened) != 0 || (!link && (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino))) {
        why = "it was replaced while it was being opened";
    } else if (opened.st_uid != me) {
        why = link ? "it is a link to a folder that another user owns" : "another user owns it";
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace

PrivateTree make_private_tree(const fs::path& root) {
    PrivateTree result;
    const int root_fd = open_root(root, result.left_as_is);
    if (root_fd < 0) return result;
    // The root first: once it is closed, nothing below can be reached or swapped by anyone else
    // while the rest is done; each folder below is closed before its entries are looked at.
    struct stat st {};
    if (::fstat(root_fd, &st) == 0 && !is_closed(st.st_mode) && ::fchmod(root_fd, closed_mode(st.st_mode)) == 0)
        ++result.changed;
    const uid_t me = ::geteuid();
    FolderVisitor visitor;
    visitor.visit = [&](const FolderEntry& entry) {
        if (S_ISLNK(entry.st.st_mode)) return false;
        if (entry.st.st_uid != me) {
            if (result.others++ == 0) result.first_other = entry.path();
            return false;
        }
        if (!is_closed(entry.st.st_mode) &&
            change_mode_at(entry.folder_fd, entry.name, entry.st, closed_mode(entry.st.st_mode)))
            ++result.changed;
        return S_ISDIR(entry.st.st_mode);
    };
    if (auto walked = walk_folder(root_fd, root, visitor); !walked) result.left_as_is = "the walk stopped: " + walked.error();
    ::close(root_fd);
    return result;
}

}  // namespace voxtrel::support
