#include "support/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace fs = std::filesystem;

namespace voxtrel::support {

namespace {

// AT_SYMLINK_NOFOLLOW: should the entry have become a link since it was looked at, the change
// fails instead of landing on whatever the link leads to.
bool take_others_rights(const fs::path& path, mode_t mode) {
    const mode_t wanted = mode & kOwnerRights;
    if ((mode & 07777) == wanted) return false;
    return ::fchmodat(AT_FDCWD, path.c_str(), wanted, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

Status make_private_folder(const fs::path& folder) {
    // The missing folders from the nearest existing one down, made in that order.
    std::vector<fs::path> missing;
    fs::path at = folder;
    struct stat st {};
    while (!at.empty() && ::stat(at.c_str(), &st) != 0) {
        if (errno != ENOENT) return err(std::strerror(errno));
        missing.push_back(at);
        if (!at.has_relative_path() || at.parent_path() == at) break;
        at = at.parent_path();
    }
    if (missing.empty() && !S_ISDIR(st.st_mode)) return err(std::strerror(ENOTDIR));
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return err(std::strerror(errno));
    return {};
}

int create_private_file(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
}

size_t make_private_tree(const fs::path& root) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    // The root first: once it is closed, nothing below can be reached while the rest is done.
    size_t changed = take_others_rights(root, st.st_mode) ? 1 : 0;
    std::error_code ec;
    // The iterator does not descend into links to folders.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if (take_others_rights(it->path(), st.st_mode)) ++changed;
    }
    return changed;
}

}  // namespace voxtrel::support
