/*
 * PoisonLock<T> guards a value. When a thread leaves by exception while holding its guard, the
 * lock is marked poisoned and the value keeps whatever was written before the throw. Each way of
 * locking treats that mark differently. lock(&poisoned) reports it and leaves it. lock_dropping
 * resets the value to a default and clears the mark with one log line. lock_recovering keeps the
 * value and clears the mark with one log line. lock_silently keeps the value and clears the mark
 * quietly. lock_or_error answers the given error and leaves the mark. fail_while_holding produces
 * the poisoned state that every test after the first starts from.
 */
#include "support/poison_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "test_support/temp_dir.h"

using voxtrel::support::PoisonLock;
using voxtrel::testing::LogCapture;

namespace {

// Fails a thread while it holds `lock`, after changing the value to `during`.
template <class T>
void fail_while_holding(PoisonLock<T>& lock, T during) {
    // The exception leaves the scope that owns the guard, so the guard is destroyed during
    // unwinding; join makes the mark visible before the caller looks.
    std::thread([&] {
        try {
            auto g = lock.lock();
            *g = during;
            throw std::runtime_error("boom");
        } catch (const std::runtime_error&) {}
    }).join();
}

TEST(PoisonLock, NormalReleaseLeavesItSound) {
    PoisonLock<int> lock(1);
    { *lock.lock() = 2; }
    EXPECT_FALSE(lock.is_poisoned());
    // Starts true, so the test proves lock writes false on a sound lock rather than leaving the
    // flag untouched.
    bool poisoned = true;
    EXPECT_EQ(*lock.lock(&poisoned), 2);
    EXPECT_FALSE(poisoned);
}

TEST(PoisonLock, FailureWhileHoldingMarksIt) {
    PoisonLock<int> lock(1);
    fail_while_holding(lock, 5);
    EXPECT_TRUE(lock.is_poisoned());
    // Starts false, so only lock itself can have set it; reading does not clear the mark here.
    bool poisoned = false;
    EXPECT_EQ(*lock.lock(&poisoned), 5);
    EXPECT_TRUE(poisoned);
}

TEST(PoisonLock, DropPolicyDiscardsTheValueAndClearsTheMark) {
    LogCapture log;
    PoisonLock<std::string> lock("session");
    fail_while_holding(lock, std::string("half-built"));
    // The half-built value is thrown away: the result is an empty, default-constructed string, not
    // "session" or "half-built".
    EXPECT_EQ(*lock.lock_dropping("audio_stream: SESSION"), "");
    EXPECT_FALSE(lock.is_poisoned());
    EXPECT_TRUE(log.contains("] audio_stream: SESSION mutex was poisoned; recovering\n"));
}

TEST(PoisonLock, RecoverPolicyKeepsTheValueLogsOnceAndClears) {
    LogCapture log;
    PoisonLock<int> lock(1);
    fail_while_holding(lock, 7);
    EXPECT_EQ(*lock.lock_recovering("audio_stream: CONFIG"), 7);
    // The first call already cleared the mark, so this one finds a sound lock and logs nothing
    // more; the search from first + 1 checks that.
    EXPECT_EQ(*lock.lock_recovering("audio_stream: CONFIG"), 7);
    std::string text = log.text();
    size_t first = text.find("CONFIG mutex was poisoned; recovering");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("CONFIG mutex was poisoned", first + 1), std::string::npos);
}

TEST(PoisonLock, SilentPolicyKeepsTheValueWithoutALogLine) {
    LogCapture log;
    PoisonLock<int> lock(1);
    fail_while_holding(lock, 9);
    EXPECT_EQ(*lock.lock_silently(), 9);
    EXPECT_FALSE(lock.is_poisoned());
    // Not even a timestamp is written, so the captured text stays empty.
    EXPECT_EQ(log.text(), "");
}

TEST(PoisonLock, ErrorPolicyAnswersTheErrorAndStaysPoisoned) {
    PoisonLock<int> lock(1);
    fail_while_holding(lock, 3);
    // Two rounds show that answering the error does not clear the mark; every later call keeps
    // failing the same way.
    for (int i = 0; i < 2; ++i) {
        auto g = lock.lock_or_error("Gemma runtime state is unavailable");
        ASSERT_FALSE(g.ok());
        EXPECT_EQ(g.error(), "Gemma runtime state is unavailable");
    }
    EXPECT_TRUE(lock.is_poisoned());
}

TEST(PoisonLock, ErrorPolicyOnASoundLockGivesTheValue) {
    PoisonLock<int> lock(4);
    auto g = lock.lock_or_error("unavailable");
    ASSERT_TRUE(g.ok());
    // The result holds the guard, and the guard holds the value, hence the double dereference.
    EXPECT_EQ(**g, 4);
}

}  // namespace
