/*
 * Gives each hotkey test a fresh fake tap backend, a fake shell, a captured log, and a thread
 * starter that records starts by name and can refuse a start or count it without running it. SetUp
 * clears the flags and the thread record before it installs the starter, the backend and an empty
 * pipeline. TearDown stops the tap and waits for started threads before taking those away again.
 */
#pragma once
// Shared set-up of the hotkey tests: fake key tap backend, fake shell, recorded thread starts,
// and every hotkey flag back at its start value.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "hotkey/flags.h"
#include "hotkey/hotkey.h"
#include "hotkey/internal.h"
#include "hotkey/pipeline.h"
#include "platform/key_tap/fake_key_tap.h"
#include "platform/shell/fake_shell.h"
#include "test_support/temp_dir.h"

namespace voxtrel::hotkey::testing {

// Thread starts by name; which names really run is chosen per test.
struct Threads {
    static inline std::mutex mutex;
    static inline std::map<std::string, int> started;
    static inline std::map<std::string, bool> refuse;  // creation "fails"
    static inline std::map<std::string, bool> skip;    // counted, not run
    static inline std::atomic<int> running{0};

    static bool start(std::string what, std::function<void()> body) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // operator[] gives false for a name never set, so any thread not named in refuse or
            // skip really runs; a refused start returns false before it is counted.
            if (refuse[what]) return false;
            ++started[what];
            if (skip[what]) return true;
        }
        // Raised before the thread exists, so a wait for zero cannot pass while a body has yet to
        // start.
        ++running;
        std::thread([body = std::move(body)] {
            body();
            --running;
        }).detach();
        return true;
    }
    static int count(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        return started[what];
    }
    static void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        started.clear();
        refuse.clear();
        skip.clear();
    }
};

// Polls `cond` for up to `timeout` of real time.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check after the deadline, so a condition that turns true at the very end still
    // counts.
    return cond();
}

class HotkeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        detail::reset_for_tests();
        Threads::reset();
        detail::set_thread_starter(&Threads::start);
        platform::set_key_tap_backend(backend_owner);
        set_pipeline(std::make_shared<const Pipeline>());
    }
    void TearDown() override {
        detail::stop_tap();
        // Waits up to the default 3 s for thread bodies to return before the backend and starter
        // they may use are removed; the result is not checked.
        eventually([] { return Threads::running.load() == 0; });
        platform::set_key_tap_backend(nullptr);
        detail::set_thread_starter(nullptr);
        set_pipeline(nullptr);
        detail::reset_for_tests();
    }

    std::shared_ptr<platform::FakeKeyTapBackend> backend_owner = std::make_shared<platform::FakeKeyTapBackend>();
    // Bound to backend_owner, which is declared above it and so is set first.
    platform::FakeKeyTapBackend& backend = *backend_owner;
    platform::FakeShell shell;
    voxtrel::testing::LogCapture log;
};

}  // namespace voxtrel::hotkey::testing
