/*
 * log_line writes each message as one line: the clock's wall time in whole seconds in brackets, a
 * space, the message and a newline, to the descriptor the log is set to. The first test pins those
 * exact bytes against a clock installed through platform::set_clock. The second checks that eight
 * threads writing at once still leave only whole lines. The last checks that a write to a pipe
 * nobody reads does not spoil the next line. LogCapture collects what is written so each test can
 * read it back.
 */
#include "support/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/clock/fake_clock.h"
#include "test_support/temp_dir.h"

using namespace std::chrono;
using voxtrel::platform::FakeClock;
using voxtrel::support::log_line;
using voxtrel::testing::LogCapture;

namespace {

// Installs one FakeClock for the scope's lifetime and clears the installed clock on destruction,
// so a case's time never carries into the next case or test.
struct FixedClock {
    std::shared_ptr<FakeClock> fake = std::make_shared<FakeClock>();
    explicit FixedClock(system_clock::time_point t) {
        fake->set_wall(t);
        voxtrel::platform::set_clock(fake);
    }
    ~FixedClock() { voxtrel::platform::set_clock(nullptr); }
};

// Seconds are truncated, never rounded, and a time before the epoch prints as 0. For example,
// 1765000000 s plus 999 ms prints [1765000000], and minus 1 ms prints [0], not [-1]. An empty
// message still gets the space, and an embedded newline is written as it stands with one more
// added at the end.
TEST(DebugLog, ExactBytes) {
    struct Case {
        system_clock::time_point at;
        std::string message, expected;
    } cases[] = {
        {system_clock::time_point(seconds(1765000000) + milliseconds(999)), "tray: icon NOT found, using text fallback",
         "[1765000000] tray: icon NOT found, using text fallback\n"},
        {system_clock::time_point(seconds(42)), "", "[42] \n"},
        {system_clock::time_point(seconds(-86400 * 30)), "before the epoch", "[0] before the epoch\n"},
        {system_clock::time_point(milliseconds(-1)), "just before", "[0] just before\n"},
        {system_clock::time_point(seconds(7)), "two\nlines", "[7] two\nlines\n"},
    };
    // Each case makes its own clock and capture, so nothing logged by an earlier case is in the
    // text compared.
    for (const auto& c : cases) {
        FixedClock clock(c.at);
        LogCapture log;
        log_line(c.message);
        EXPECT_EQ(log.text(), c.expected);
    }
}

TEST(DebugLog, ConcurrentWritersNeverInterleaveWithinALine) {
    LogCapture log;
    std::vector<std::thread> threads;
    const std::string payload(3000, 'x');  // longer than one pipe write is guaranteed atomic
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) log_line("writer" + std::to_string(t) + ":" + payload);
        });
    for (auto& t : threads) t.join();
    std::istringstream lines(log.text());
    // One digit suffices, because t runs 0 to 7; the whole-line match fails if another writer's
    // bytes land inside a line.
    std::regex shape(R"(\[\d+\] writer\d:x{3000})");
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        ASSERT_TRUE(std::regex_match(line, shape)) << line.substr(0, 40);
    // 8 threads × 50 lines = 400; a lost line, or two lines run together without a newline,
    // changes the count.
    EXPECT_EQ(count, 400);
}

TEST(DebugLog, ClosedStandardErrorIsIgnored) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // nobody reads: writes fail with EPIPE (SIGPIPE is ignored by the test main)
    // The log now points at a pipe with no reader, so log_line's write fails; the LogCapture made
    // afterwards takes the log over again.
    voxtrel::support::set_log_fd(fds[1]);
    log_line("nobody hears this");
    close(fds[1]);
    // The failed write left nothing behind: the next line, to a working log, arrives whole.
    LogCapture log;
    log_line("heard again");
    EXPECT_TRUE(std::regex_match(log.text(), std::regex(R"(\[\d+\] heard again\n)"))) << log.text();
}

}  // namespace
