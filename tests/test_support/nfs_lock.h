#pragma once
// flock(2) as a home folder over NFS has it, for support::set_lock_call: Linux makes the lock a
// byte-range lock of the whole file there, which it grants exclusively only through a descriptor
// open for writing; a folder's descriptor never is.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "support/leftovers.h"

namespace voxtrel::testing {

inline int nfs_flock(int fd, int operation) {
    if ((operation & LOCK_EX) && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return -1;
    }
    return ::flock(fd, operation);
}

// Locks go through `call` while the object lives.
struct ScopedLockCall {
    explicit ScopedLockCall(support::LockCall call) { support::set_lock_call(call); }
    ~ScopedLockCall() { support::set_lock_call(nullptr); }
    ScopedLockCall(const ScopedLockCall&) = delete;
    ScopedLockCall& operator=(const ScopedLockCall&) = delete;
};

}  // namespace voxtrel::testing
