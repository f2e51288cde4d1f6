// The temporaries a killed process leaves, on a home folder over NFS, where a lock is granted only
// through a descriptor open for writing: the file is opened again by its name, which must still
// lead to the file first opened, and nothing of it needs /proc.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

#include "support/leftovers.h"
#include "test_support/nfs_lock.h"
#include "test_support/run_in_child.h"
#include "test_support/temp_dir.h"

namespace voxtrel::support {
namespace {

namespace fs = std::filesystem;
using voxtrel::testing::ScopedLockCall;
using voxtrel::testing::TempDir;

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Run once, between the first open of the temporary and its reopening by name: the moment a
// process that swaps the name under us would have.
std::function<void()> g_between_open_and_reopen;

int nfs_flock_after_swap(int fd, int operation) {
    const int answer = voxtrel::testing::nfs_flock(fd, operation);
    if (answer != 0 && errno == EBADF && g_between_open_and_reopen) {
        std::exchange(g_between_open_and_reopen, nullptr)();
        errno = EBADF;
    }
    return answer;
}

// What the sweep and the clearing before a download both do with a temporary whose name now
// leads elsewhere: neither what the link leads to nor the other file is locked or removed.
void expect_swapped_names_left_alone(const fs::path& folder) {
    const fs::path temporary = folder / "model.bin.tmp";
    const fs::path victim = folder / "precious";
    struct Case {
        const char* what;
        std::function<void()> swap;
        std::function<void()> check;  // the name still leads to what was put there
    };
    const Case cases[] = {
        {"a link to another file",
         [&] {
             fs::remove(temporary);
             fs::create_symlink(victim, temporary);
         },
         [&] {
             ASSERT_TRUE(fs::is_symlink(fs::symlink_status(temporary)));
             EXPECT_EQ(fs::read_symlink(temporary), victim);
         }},
        {"another file renamed over it",
         [&] {
             write_file(folder / "other", "someone else's");
             fs::rename(folder / "other", temporary);
         },
         [&] { EXPECT_EQ(read_file(temporary), "someone else's"); }},
    };
    ScopedLockCall nfs(nfs_flock_after_swap);
    for (const Case& c : cases) {
        for (const bool sweep : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (sweep ? ", sweep" : ", clearing"));
            fs::remove(temporary);
            write_file(temporary, "half a model");
            write_file(victim, "precious");
            g_between_open_and_reopen = c.swap;
            if (sweep) {
                EXPECT_EQ(remove_unowned_temporary(temporary), std::nullopt);
            } else {
                const Status cleared = clear_stale_temporary(temporary);
                EXPECT_TRUE(cleared.ok()) << cleared.error();
            }
            EXPECT_EQ(g_between_open_and_reopen, nullptr) << "the swap never ran";
            c.check();
            EXPECT_EQ(read_file(victim), "precious");
            // Nothing of ours holds a lock on what is there now.
            const int probe = ::open(temporary.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(probe, 0) << std::strerror(errno);
            EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
            ::close(probe);
        }
    }
}

TEST(Leftovers, OverNfsANameThatNoLongerLeadsToTheOpenedFileIsLeftAlone) {
    TempDir dir;
    fs::create_directory(dir.path() / "ours");
    expect_swapped_names_left_alone(dir.path() / "ours");
    if (::geteuid() != 0) return;
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directory(dir.path() / "nobody's");
    ASSERT_EQ(::chown((dir.path() / "nobody's").c_str(), 65534, 65534), 0);
    EXPECT_EQ(voxtrel::testing::run_as_nobody([&] { expect_swapped_names_left_alone(dir.path() / "nobody's"); }),
              "passed");
}

// Covers /proc with an empty folder for this process alone; an unprivileged user may, in a user
// namespace of its own, whose rights reach no file that the user could not reach before.
std::string hide_proc() {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making mounts private: ") + std::strerror(errno);
    if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return std::string("mount: ") + std::strerror(errno);
    return fs::exists("/proc/self") ? "/proc/self is still there" : "";
}

// A temporary nobody holds goes, one that a running process holds stays, also where the process
// has no /proc; run as an unprivileged user.
TEST(Leftovers, OverNfsWithoutProcATemporaryGoesExactlyWhenNobodyHoldsIt) {
    TempDir dir;
    const fs::path temporary = dir.path() / "model.bin.tmp";
    auto body = [&] {
        const std::string hidden = hide_proc();
        ASSERT_EQ(hidden, "");
        ScopedLockCall nfs(voxtrel::testing::nfs_flock);
        for (const bool sweep : {false, true}) {
            SCOPED_TRACE(sweep ? "sweep" : "clearing");
            write_file(temporary, "half a model");
            // A lock of another open file description stands for the download that holds it.
            const int holder = ::open(temporary.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(holder, 0) << std::strerror(errno);
            ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
            if (sweep) {
                EXPECT_EQ(remove_unowned_temporary(temporary), std::nullopt);
            } else {
                EXPECT_EQ(clear_stale_temporary(temporary).error(), "another process is writing " + temporary.string());
            }
            EXPECT_EQ(read_file(temporary), "half a model");
            ::close(holder);
            if (sweep) {
                EXPECT_EQ(remove_unowned_temporary(temporary), std::optional<uint64_t>(12));
            } else {
                const Status cleared = clear_stale_temporary(temporary);
                EXPECT_TRUE(cleared.ok()) << cleared.error();
            }
            EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
        }
    };
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(voxtrel::testing::run_as_nobody(body), "passed");
}

}  // namespace
}  // namespace voxtrel::support
