#pragma once
// The headless server's null sink "micfeed" renders in blocks of about 2 s until a low-latency
// recorder is attached, so a fresh stream on "vmic" (or any source remapped from micfeed) waits
// that long for its first buffer. Tests that count frames keep one recorder attached for the
// whole test binary, started once, and wait until it delivers.
#include <signal.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "test_support/spawn.h"

namespace voxtrel::testing {

class WarmMicFeed {
public:
    static void ensure() {
        static WarmMicFeed feed;
        (void)feed;
    }

private:
    WarmMicFeed() {
        try {
            parec_.emplace(std::vector<std::string>{"parec", "-d", "micfeed.monitor", "--raw", "--latency-msec=20"},
                           SpawnOptions{.out = Stream::null});
        } catch (const std::runtime_error&) {
            // No recorder: the tests then wait for the slow first block themselves.
        }
        // Its first block takes up to about 2 s; a little margin for a loaded machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    }
    ~WarmMicFeed() {
        if (parec_) {
            parec_->signal(SIGTERM);
            parec_->wait();
        }
    }
    std::optional<Child> parec_;
};

}  // namespace voxtrel::testing
