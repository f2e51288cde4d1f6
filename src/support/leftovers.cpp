#include "support/leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace voxtrel::support
