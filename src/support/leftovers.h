#pragma once
// Temporaries that a killed process leaves behind (a half-unpacked model, a half-downloaded
// update). The process that makes one holds an exclusive flock on it for as long as it uses it;
// the kernel drops that lock when the process ends, however it ends, so a temporary whose lock
// can be taken belongs to nobody and may go.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace voxtrel::support {

// Takes the lock on a temporary just made, through `fd` open on it (a file or a folder). False
// when another process holds it, or when the temporary was removed before the lock was taken.
bool claim_temporary(int fd);

// Removes `path` when it is a folder or a regular file (a link is never followed or removed)
// whose lock nobody holds. The bytes of file data removed, or nothing when it was kept.
std::optional<uint64_t> remove_unowned_temporary(const std::filesystem::path& path);

}  // namespace voxtrel::support
