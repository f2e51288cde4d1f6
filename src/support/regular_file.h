#pragma once
// Model and setting files are opened only as regular files, without blocking: a FIFO (or a
// device) named like one must never stall the caller waiting for a writer. Links are followed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/result.h"

namespace voxtrel::support {

// An open regular file, closed with its holder.
class RegularFile {
public:
    RegularFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
    RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    RegularFile& operator=(RegularFile&&) = delete;
    RegularFile(const RegularFile&) = delete;
    ~RegularFile();

    int fd() const { return fd_; }
    uint64_t size() const { return size_; }  // as opened

private:
    int fd_;
    uint64_t size_;
};

// Nothing for a plain missing file; otherwise the open file, or the reason it cannot be used
// ("a FIFO, not a regular file", "a link that leads nowhere", the system's reason).
Result<std::optional<RegularFile>> open_regular_file(const std::filesystem::path& path);

// The whole contents; an error "longer than <max_bytes> bytes" for a longer file (which is not
// read further). Nothing for a plain missing file, as above.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, size_t max_bytes);

}  // namespace voxtrel::support
