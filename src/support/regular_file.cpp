/*
 * Opens paths only when they turn out to be regular files, and reads them whole under a size cap.
 * open_regular_file opens without blocking, then lets fstat decide what was reached. RegularFile
 * owns the descriptor and closes it when destroyed, so read_regular_file's early returns close it
 * too.
 */
#include "support/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace voxtrel::support {

namespace {

std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

}  // namespace

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<RegularFile>> open_regular_file(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO (or a device) opens at once instead of waiting for a writer;
    // fstat then tells what was opened, after links were followed. Reads of a regular file
    // ignore the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat link {};
        // ENOENT together with an lstat that finds a link means the link's target is missing, not
        // the name itself.
        if (error == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return err("a link that leads nowhere");
        if (error == ENOENT) return std::optional<RegularFile>();
        return err(std::strerror(error));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return err(std::strerror(error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return err(kind_of(st.st_mode) + ", not a regular file");
    }
    // The size is the one fstat saw at open; later growth is not reflected.
    return std::optional<RegularFile>(std::in_place, fd, static_cast<uint64_t>(st.st_size));
}

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
    auto opened = open_regular_file(path);
    if (!opened) return err(opened.error());
    if (!*opened) return std::optional<std::string>();
    const int fd = (*opened)->fd();
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return err(std::strerror(errno));
        if (got == 0) break;
        bytes.append(buffer, static_cast<size_t>(got));
        // Stops as soon as the total passes max_bytes: with 65536, a longer file fails after 17
        // reads (69632 bytes), while a file of exactly 65536 bytes is returned.
        if (bytes.size() > max_bytes) return err("longer than " + std::to_string(max_bytes) + " bytes");
    }
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace voxtrel::support
