#pragma once
// Temporaries that a killed process leaves behind (a half-unpacked model, a half-downloaded
// update). The process that makes one holds an exclusive flock on it for as long as it uses it;
// the kernel drops that lock when the process ends, however it ends, so a temporary whose lock
// can be taken belongs to nobody and may go.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "support/result.h"

namespace voxtrel::support {

// The flock(2) that every lock here goes through: tests put in place one that behaves as NFS
// does (see leftovers.cpp). Null puts flock(2) back.
using LockCall = int (*)(int fd, int operation);
void set_lock_call(LockCall call);

// Takes the lock on a temporary just made, through `fd` open on it (a file or a folder). False
// when another process holds it, or when the temporary was removed before the lock was taken. A
// temporary that cannot be locked at all (a folder on NFS) is used unlocked.
bool claim_temporary(int fd);

// Removes `path` when it is a folder or a regular file (a link is never followed or removed)
// whose lock nobody holds, by descriptors whatever its depth (support/folder_walk.h). The bytes of
// file data removed, or nothing when it was kept; what could not be removed is logged.
std::optional<uint64_t> remove_unowned_temporary(const std::filesystem::path& path);

// Clears `path` for a temporary about to be created there exclusively, removing what a killed
// process left: a link (or anything else that is neither a folder nor a regular file) loses its
// name only, nothing it leads to is opened; a regular file whose lock nobody holds loses this name
// only, so a hard link's other names keep their data. Nothing there is success. Fails with
// "another process is writing <path>" when a running process holds the file, "Is a directory" for
// a folder, or the system's reason.
Status clear_stale_temporary(const std::filesystem::path& path);

}  // namespace voxtrel::support
