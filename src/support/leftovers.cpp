#include "support/leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace voxtrel::support {
namespace {

// File data below a folder; links are not followed, so nothing outside is counted.
uint64_t data_bytes(const fs::path& folder) {
    uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_regular_file(size_ec) && !it->is_symlink(size_ec)) {
            const auto size = it->file_size(size_ec);
            if (!size_ec) total += size;
        }
    }
    return total;
}

}  // namespace

bool claim_temporary(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

std::optional<uint64_t> remove_unowned_temporary(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_it{fd};
    struct stat opened {
    }, named{};
    if (::fstat(fd, &opened) != 0 || !(S_ISDIR(opened.st_mode) || S_ISREG(opened.st_mode))) return std::nullopt;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    // The name must still lead to what was locked.
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return std::nullopt;
    const uint64_t bytes = S_ISDIR(opened.st_mode) ? data_bytes(path) : static_cast<uint64_t>(opened.st_size);
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return std::nullopt;
    return bytes;
}

Status clear_stale_temporary(const fs::path& path) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) return errno == ENOENT ? Status{} : err(std::strerror(errno));
    if (S_ISDIR(named.st_mode)) return err(std::strerror(EISDIR));
    auto unlink_name = [&]() -> Status {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
        return err(std::strerror(errno));
    };
    if (!S_ISREG(named.st_mode)) return unlink_name();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        // Every temporary of ours is readable, so one that is not was never a running one.
        if (errno == EACCES || errno == EPERM) return unlink_name();
        return err(std::strerror(errno));
    }
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_it{fd};
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return err(std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return err("another process is writing " + path.string());
        return err(std::strerror(errno));
    }
    // Removed only while the lock is held and the name still leads to what was locked; anything
    // put there meanwhile stays, and the exclusive creation that follows answers for it.
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return {};
    return unlink_name();
}

}  // namespace voxtrel::support
