#include "support/leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "support/folder_walk.h"
#include "support/log.h"

namespace fs = std::filesystem;

namespace voxtrel::support {
namespace {

LockCall LOCK_CALL = ::flock;

enum class Lock { taken, held, unavailable, replaced };

// Takes the exclusive lock through `fd`, open on `path` and described by `opened`, or through
// `reopened`, the same file opened again for writing, which the caller closes. On NFS, flock is a
// byte-range lock of the whole file, which the kernel grants exclusively only through a descriptor
// open for writing (EBADF otherwise); a folder never is, so its lock is unavailable there (errno
// EBADF). The file is opened again by its name, since a descriptor can be reopened only through
// /proc, which a confined process may lack. So the name must still lead to the very file `fd` is
// open on: a link put in its place is not followed, and another file under it is not locked
// (replaced).
Lock lock_exclusively(int fd, const fs::path& path, const struct stat& opened, int& reopened) {
    reopened = -1;
    if (LOCK_CALL(fd, LOCK_EX | LOCK_NB) == 0) return Lock::taken;
    if (errno == EWOULDBLOCK) return Lock::held;
    if (errno != EBADF) return Lock::unavailable;
    if (S_ISDIR(opened.st_mode)) return Lock::unavailable;  // errno is EBADF
    auto same_file = [&](const struct stat& st) { return st.st_dev == opened.st_dev && st.st_ino == opened.st_ino; };
    struct stat now {};
    // Looked at first, so that nothing but our file is ever opened for writing (a device put
    // under the name may act on an open); the check after the open settles it.
    if (::lstat(path.c_str(), &now) != 0 || !same_file(now)) return Lock::replaced;
    reopened = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (reopened < 0) return errno == ELOOP || errno == ENOENT ? Lock::replaced : Lock::unavailable;
    if (::fstat(reopened, &now) != 0) return Lock::unavailable;
    if (!same_file(now)) return Lock::replaced;
    if (LOCK_CALL(reopened, LOCK_EX | LOCK_NB) == 0) return Lock::taken;
    return errno == EWOULDBLOCK ? Lock::held : Lock::unavailable;
}

struct Close {
    int fd;
    ~Close() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

void set_lock_call(LockCall call) { LOCK_CALL = call ? call : ::flock; }

bool claim_temporary(int fd) {
    // A folder on NFS cannot be locked at all: it goes unlocked, and the start-up sweep, which
    // cannot lock it either, leaves it alone.
    if (LOCK_CALL(fd, LOCK_EX | LOCK_NB) != 0 && errno != EBADF) return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

std::optional<uint64_t> remove_unowned_temporary(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const Close close_it{fd};
    struct stat opened {
    }, named{};
    if (::fstat(fd, &opened) != 0 || !(S_ISDIR(opened.st_mode) || S_ISREG(opened.st_mode))) return std::nullopt;
    int reopened = -1;
    const Lock lock = lock_exclusively(fd, path, opened, reopened);
    const Close close_reopened{reopened};
    if (lock != Lock::taken) return std::nullopt;
    // The name must still lead to what was locked.
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return std::nullopt;
    if (!S_ISDIR(opened.st_mode)) {
        if (::unlink(path.c_str()) != 0) return std::nullopt;
        return static_cast<uint64_t>(opened.st_size);
    }
    // By the locked descriptor, whatever the depth; what cannot go is said once.
    Removal removal = remove_folder_contents(fd, path);
    if (removal.removed() && ::rmdir(path.c_str()) != 0) removal = {removal.file_bytes, 1, path, std::strerror(errno)};
    if (!removal.removed()) {
        log_line("support: " + removal_failure_text(removal, path));
        return std::nullopt;
    }
    return removal.file_bytes;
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
    const Close close_it{fd};
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return err(std::strerror(errno));
    int reopened = -1;
    const Lock lock = lock_exclusively(fd, path, opened, reopened);
    const Close close_reopened{reopened};
    // What took the name meanwhile stays, as below.
    if (lock == Lock::replaced) return {};
    if (lock == Lock::held) return err("another process is writing " + path.string());
    if (lock == Lock::unavailable) {
        // As above: what a running download of ours holds is writable by us.
        if (errno == EACCES || errno == EPERM) return unlink_name();
        return err(std::strerror(errno));
    }
    // Removed only while the lock is held and the name still leads to what was locked; anything
    // put there meanwhile stays, and the exclusive creation that follows answers for it.
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return {};
    return unlink_name();
}

}  // namespace voxtrel::support
