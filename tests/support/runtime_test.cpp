/*
 * Checks the task runtime from outside: that spawned tasks run at the same time, that a task that
 * throws is logged under its name while later tasks still run, that a blocking job hands its
 * exception back through its future, and that a guarded thread logs even a throw that is not a
 * std::exception. Each test that waits polls in 10 ms steps for up to about two seconds, so a hang
 * shows up as a failed expectation instead of a stuck suite.
 */
#include "support/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include "test_support/temp_dir.h"

using namespace std::chrono_literals;
using namespace voxtrel::support;

namespace {

TEST(Runtime, TasksRunConcurrentlyWithoutWaitingForBusyWorkers) {
    // Four tasks that each wait for all the others: only possible if none waits for a worker.
    std::latch all_started(4);
    std::atomic<int> finished{0};
    for (int i = 0; i < 4; ++i)
        spawn_task([&] {
            all_started.arrive_and_wait();
            ++finished;
        });
    // If fewer than four tasks ever run at once, the latch never opens, and `finished` is still
    // below 4 when the polling gives up.
    for (int i = 0; i < 200 && finished < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finished.load(), 4);
}

TEST(Runtime, FailingTaskIsLoggedAndThePoolKeepsWorking) {
    voxtrel::testing::LogCapture log;
    spawn_task([] { throw std::runtime_error("disk on fire"); }, "download_model");
    std::atomic<bool> ran{false};
    spawn_task([&] { ran = true; });
    for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ran);
    // The failing task and the second task run independently, so the log line may come after `ran`
    // is set and needs its own wait.
    for (int i = 0; i < 200 && log.text().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(log.contains("download_model: task failed: disk on fire"));
}

TEST(Runtime, BlockingJobReportsItsFailureThroughTheFuture) {
    auto ok = spawn_blocking([] {});
    EXPECT_NO_THROW(ok.get());
    auto failed = spawn_blocking([] { throw std::runtime_error("cancelled"); });
    EXPECT_THROW(failed.get(), std::runtime_error);
}

TEST(Runtime, GuardedThreadCatchesEverything) {
    voxtrel::testing::LogCapture log;
    std::atomic<bool> done{false};
    EXPECT_TRUE(spawn_guarded("start job", [&] {
        done = true;
        throw 42;  // not even a std::exception
    }));
    for (int i = 0; i < 200 && log.text().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(done);
    EXPECT_TRUE(log.contains("start job: thread failed: unknown failure"));
}

}  // namespace
