/*
 * Walks a folder tree depth first by descriptors and removes trees with it. FolderWalk::run keeps
 * a stack of levels, one per entered folder, each holding that folder's names read up front and
 * the index of the next one to look at. A folder is pushed when the visitor answers true for it
 * and popped once its names run out, and `leave` then gets the holder's descriptor. Levels more
 * than kOpenLevels under the top give up their descriptors and are reopened through ".." when
 * reached again. remove_folder_contents drives the walk with callbacks that unlink entries on the
 * way down and folders on the way up, and remove_tree and removal_failure_text build on the
 * Removal it gathers.
 */
#include "support/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "support/log.h"

namespace fs = std::filesystem;

namespace voxtrel::support {

namespace {

// Descriptors kept open below the root; the walk of a deeper tree gives up the highest ones.
constexpr size_t kOpenLevels = 32;

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The names in the folder open at `fd`, read at once so that its descriptor can be closed and
// opened again without losing the place.
bool list_names(int fd, std::vector<std::string>& names) {
    // A second descriptor is opened because fdopendir takes over the one it is given and closedir
    // closes it; the level's own `fd` stays open for fstatat and openat.
    const int listing_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return false;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return false;
    }
    // readdir returns null both at the end and on error, so errno is cleared before each call and
    // only a nonzero value afterwards means the listing failed.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    const int read_error = errno;
    ::closedir(listing);
    // Restored after closedir so that the caller's strerror(errno) names the read error, not
    // whatever closedir left.
    errno = read_error;
    return read_error == 0;
}

}  // namespace

// Holds the walk's stack of levels: levels_[0] is the root and each later level is a folder inside
// the one before it. The top level always has an open descriptor, since only levels kOpenLevels
// below the top are given up.
class FolderWalk {
public:
    struct Level {
        int fd;          // -1 once given up
        struct stat st;  // the folder as it was entered
        std::string name;
        std::vector<std::string> names;
        size_t next = 0;
    };
    explicit FolderWalk(const fs::path& root) : root_(root) {}
    ~FolderWalk() {
        // Starts at 1 because the root's descriptor belongs to the caller of walk_folder.
        for (size_t i = 1; i < levels_.size(); ++i)
            if (levels_[i].fd >= 0) ::close(levels_[i].fd);
    }
    FolderWalk(const FolderWalk&) = delete;
    FolderWalk& operator=(const FolderWalk&) = delete;

    // Rebuilds the path from the names on the stack, so no path is kept per level; for a stack
    // root, "a", "b" and `name` "c" it gives root/a/b/c.
    fs::path path_of(const char* name) const {
        fs::path path = root_;
        for (size_t i = 1; i < levels_.size(); ++i) path /= levels_[i].name;
        return path / name;
    }

    Status run(int root_fd, const FolderVisitor& visitor);

private:
    const fs::path& root_;
    std::vector<Level> levels_;
};

fs::path FolderEntry::path() const { return walk.path_of(name); }

Status FolderWalk::run(int root_fd, const FolderVisitor& visitor) {
    Level root{root_fd, {}, {}, {}, 0};
    // A root that cannot be stat'ed or listed fails the whole walk with the system's reason.
    if (::fstat(root_fd, &root.st) != 0 || !list_names(root_fd, root.names)) return err(std::strerror(errno));
    levels_.push_back(std::move(root));
    while (true) {
        const size_t top = levels_.size() - 1;
        if (levels_[top].next == levels_[top].names.size()) {
            if (top == 0) return {};
            Level done = std::move(levels_[top]);
            levels_.pop_back();
            Level& parent = levels_.back();
            // The parent lost its descriptor while deeper levels were open; `done.fd` is still
            // open, so ".." from it reaches the parent without resolving any path, and the device
            // and inode noted on entry show whether it is still the same folder.
            if (parent.fd < 0) {
                // Only the folder's owner could have moved it, and then the walk ends here.
                parent.fd = ::openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                struct stat now {};
                if (parent.fd < 0 || ::fstat(parent.fd, &now) != 0 || !same_entry(now, parent.st)) {
                    ::close(done.fd);
                    return err("a folder was moved during the walk: " + path_of(done.name.c_str()).string());
                }
            }
            ::close(done.fd);
            // Called after `done.fd` is closed and with the parent's descriptor, so `leave` can
            // remove the folder by its name there.
            if (visitor.leave) visitor.leave(FolderEntry{parent.fd, done.name.c_str(), done.st, *this});
            continue;
        }
        Level& folder = levels_[top];
        // Advanced before anything can fail, so an entry that vanished or was refused is never
        // looked at twice.
        const std::string& name = folder.names[folder.next++];
        struct stat st {};
        if (::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        const FolderEntry entry{folder.fd, name.c_str(), st, *this};
        // Because of AT_SYMLINK_NOFOLLOW a link to a folder is not S_ISDIR here and is never
        // entered, whatever `visit` answers.
        if (!visitor.visit(entry) || !S_ISDIR(st.st_mode)) continue;
        // O_NOFOLLOW makes the open fail if a link took the name since fstatat, and that case goes
        // to `unlisted`.
        Level below{::openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), {}, name, {}, 0};
        if (below.fd < 0) {
            if (visitor.unlisted) visitor.unlisted(entry);
            continue;
        }
        // Another folder put under the name after it was looked at is not entered.
        if (::fstat(below.fd, &below.st) != 0 || !same_entry(below.st, st)) {
            ::close(below.fd);
            continue;
        }
        if (!list_names(below.fd, below.names)) {
            // close may change errno, so the listing error is saved and put back for `unlisted`,
            // which reads errno.
            const int list_error = errno;
            ::close(below.fd);
            errno = list_error;
            if (visitor.unlisted) visitor.unlisted(entry);
            continue;
        }
        levels_.push_back(std::move(below));
        // With kOpenLevels 32, pushing the 34th level (size 34) gives up index 34 - 1 - 32 = 1;
        // the index is always at least 1, so the root is never given up.
        if (levels_.size() > kOpenLevels + 1) {
            Level& given_up = levels_[levels_.size() - 1 - kOpenLevels];
            if (given_up.fd >= 0) {
                ::close(given_up.fd);
                given_up.fd = -1;
            }
        }
    }
}

Status walk_folder(int root_fd, const fs::path& root_path, const FolderVisitor& visitor) {
    FolderWalk walk(root_path);
    return walk.run(root_fd, visitor);
}

Removal remove_folder_contents(int fd, const fs::path& path) {
    Removal removal;
    // Counts each entry that stays and records only the first one's path and reason.
    auto keep = [&](const fs::path& left, const std::string& reason) {
        if (removal.left++ == 0) {
            removal.first_left = left;
            removal.first_reason = reason;
        }
    };
    FolderVisitor visitor;
    visitor.visit = [&](const FolderEntry& entry) {
        if (S_ISDIR(entry.st.st_mode)) {
            // A folder's contents can go only when its owner may list and change it.
            if ((entry.st.st_mode & 0700) != 0700)
                (void)change_mode_at(entry.folder_fd, entry.name, entry.st, (entry.st.st_mode & 07777) | 0700);
            // Entered even when the mode could not be changed; a folder that then cannot be listed
            // is counted through `unlisted`.
            return true;
        }
        if (::unlinkat(entry.folder_fd, entry.name, 0) != 0) {
            // ENOENT means the entry is already gone, which counts as removed.
            if (errno != ENOENT) keep(entry.path(), std::strerror(errno));
        } else if (S_ISREG(entry.st.st_mode)) {
            // Bytes come from the stat taken during the walk, before the unlink.
            removal.file_bytes += static_cast<uint64_t>(entry.st.st_size);
        }
        // A non-folder is never entered.
        return false;
    };
    visitor.leave = [&](const FolderEntry& entry) {
        if (::unlinkat(entry.folder_fd, entry.name, AT_REMOVEDIR) != 0 && errno != ENOENT)
            keep(entry.path(), std::strerror(errno));
    };
    visitor.unlisted = [&](const FolderEntry& entry) { keep(entry.path(), std::strerror(errno)); };
    // A walk that stops early counts as one entry left under the root's own path.
    if (auto walked = walk_folder(fd, path, visitor); !walked) keep(path, walked.error());
    return removal;
}

Removal remove_tree(const fs::path& path) {
    Removal removal;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // A missing path leaves the Removal empty, which counts as removed.
        if (errno != ENOENT) removal = {0, 1, path, std::strerror(errno)};
        return removal;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return {0, 1, path, std::strerror(errno)};
        return {S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0, 0, {}, {}};
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {0, 1, path, std::strerror(errno)};
    struct stat opened {};
    // The folder that was opened must be the one lstat saw; O_NOFOLLOW alone would not catch
    // another folder put under the name in between.
    if (::fstat(fd, &opened) != 0 || !same_entry(opened, st)) {
        ::close(fd);
        return {0, 1, path, "replaced while it was being removed"};
    }
    removal = remove_folder_contents(fd, path);
    ::close(fd);
    // The folder itself is removed only when everything below it went; a failure here keeps the
    // bytes already counted and reports the folder as the one entry left.
    if (removal.removed() && ::rmdir(path.c_str()) != 0 && errno != ENOENT) removal = {removal.file_bytes, 1, path, std::strerror(errno)};
    return removal;
}

bool change_mode_at(int folder_fd, const char* name, const struct stat& seen, mode_t mode) {
    // O_PATH opens the entry without needing read rights on it, and O_NOFOLLOW makes the
    // descriptor refer to a link itself rather than what it leads to, which the S_ISLNK test then
    // refuses.
    const int fd = ::openat(folder_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat now {};
    bool changed = false;
    if (::fstat(fd, &now) == 0 && same_entry(now, seen) && !S_ISLNK(now.st_mode)) {
        // Through the descriptor: the very entry that was looked at, whatever takes its name now.
        const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
        changed = ::chmod(by_descriptor.c_str(), mode) == 0;
        // Without /proc, the call that refuses to change a link (glibc's, on a kernel without fchmodat2).
        if (!changed && errno == ENOENT) changed = ::fchmodat(folder_fd, name, mode, AT_SYMLINK_NOFOLLOW) == 0;
    }
    ::close(fd);
    return changed;
}

std::string removal_failure_text(const Removal& removal, const fs::path& path) {
    // What was left is named below the removed folder, with a deep path's middle cut out: a
    // line stays readable however deep the tree.
    std::vector<std::string> parts;
    // Each part of the leftover path below `path`; for a tree root/a/b the parts are "a" and "b".
    for (const auto& part : removal.first_left.lexically_relative(path)) parts.push_back(part.string());
    std::string below;
    constexpr size_t kShownEachSide = 3;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Only paths of more than seven parts are cut: eight parts a/b/c/d/e/f/g/h give "a/b/c/...
        // (2 more)/f/g/h".
        if (parts.size() > 2 * kShownEachSide + 1 && i == kShownEachSide) {
            below += "/... (" + std::to_string(parts.size() - 2 * kShownEachSide) + " more)";
            // The loop's increment then lands on the first of the last three parts.
            i = parts.size() - kShownEachSide - 1;
            continue;
        }
        below += (below.empty() ? "" : "/") + parts[i];
    }
    return "could not remove " + quoted_for_log(path.string()) + ": " + std::to_string(removal.left) + " entr" +
           (removal.left == 1 ? "y" : "ies") + " left, first " + quoted_for_log(below) + " (" +
           removal.first_reason + ")";
}

}  // namespace voxtrel::support
