#pragma once
// The headless server's null sink "micfeed" renders in blocks of about 2 s until a low-latency
// recorder is attached, so a fresh stream on "vmic" (or any source remapped from micfeed) waits
// that long for its first buffer. Tests that count frames keep one recorder attached for the
// whole test binary, started once, and wait until it delivers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

extern char** environ;

namespace voxtrel::testing {

class WarmMicFeed {
public:
    static void ensure() {
        static WarmMicFeed feed;
        (void)feed;
    }

private:
    WarmMicFeed() {
        const char* argv[] = {"parec", "-d", "micfeed.monitor", "--raw", "--latency-msec=20", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "parec", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Its first block takes up to about 2 s; a little margin for a loaded machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    }
    ~WarmMicFeed() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid_ = -1;
};

}  // namespace voxtrel::testing
