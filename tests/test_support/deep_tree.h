#pragma once
// A folder tree deeper than any path can name (PATH_MAX), made by descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace voxtrel::testing {

// `depth` folders named "d" below `root`, every hundredth holding a file "f" of 10 bytes, the
// deepest one made 0000.
inline void make_deep_tree(const std::filesystem::path& root, int depth) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 1; level <= depth; ++level) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << level;
        const int below = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(below, 0) << level;
        ::close(fd);
        fd = below;
        if (level % 100 == 0) {
            const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0);
            ASSERT_EQ(::write(file, "0123456789", 10), 10);
            ::close(file);
        }
    }
    ::fchmod(fd, 0);
    ::close(fd);
}

}  // namespace voxtrel::testing
