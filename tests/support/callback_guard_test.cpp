// An exception thrown inside one of our C callbacks stops at its boundary: the callback answers
// its fallback and one log line names it; without one nothing is logged.
#include "support/callback_guard.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "support/json.h"
#include "test_support/temp_dir.h"

namespace voxtrel::support {
namespace {

TEST(CallbackGuard, StopsAnyExceptionWithOneLineAndTheFallback) {
    testing::LogCapture capture;
    const Json number = 5;
    EXPECT_EQ(guarded("shell: page message", 1, [&] { return number["cmd"].get<int>(); }), 1);  // type_error
    EXPECT_EQ(guarded("tray: menu click", 2, []() -> int { throw 42; }), 2);
    guarded("shell: main-thread task", [] { throw std::runtime_error("no such window"); });
    EXPECT_EQ(guarded("shell: activation", 3, [] { return 4; }), 4);
    guarded("shell: start-up", [] {});

    const std::string log = capture.text();
    EXPECT_TRUE(std::regex_match(
        log, std::regex("\\[\\d+\\] shell: page message failed: \\[json\\.exception\\.type_error\\.305\\][^\\n]*\\n"
                        "\\[\\d+\\] tray: menu click failed: an unknown exception\\n"
                        "\\[\\d+\\] shell: main-thread task failed: no such window\\n")))
        << log;
}

}  // namespace
}  // namespace voxtrel::support
