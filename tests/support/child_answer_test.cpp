// A check answered from a forked child: its answer is capped, and what it leaves behind ends
// with it.
#include "support/child_answer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "test_support/run_in_child.h"
#include "test_support/wait.h"

namespace voxtrel::support {
namespace {

constexpr std::chrono::milliseconds kEnds{60000};

// The descriptors open before the check's child is forked: the answer's pipe is the one it has
// beyond them (a test run in a child of its own, run_as_nobody, holds pipes for its own result,
// which must get none of this).
std::vector<int> open_before_the_check;

std::vector<int> open_descriptors() {
    std::vector<int> open;
    for (int fd = 0; fd < 256; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
    return open;
}

// Writes to the answer's pipe without a line's end and without stopping, as a driver gone wrong
// might.
Result<std::string> floods() {
    int answer = -1;
    for (int fd : open_descriptors()) {
        struct stat st {};
        const bool before = std::find(open_before_the_check.begin(), open_before_the_check.end(), fd) !=
                            open_before_the_check.end();
        if (!before && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
            answer = fd;
    }
    if (answer < 0) return support::err("no pipe to flood");
    const std::string block(4096, 'x');
    for (;;) (void)!::write(answer, block.data(), block.size());
}

// Starts a helper that would live on (it waits for nothing), and answers with its pid.
Result<std::string> leaves_a_helper() {
    const pid_t helper = ::fork();
    if (helper == 0) {
        for (;;) ::pause();
    }
    return std::to_string(helper);
}

void capped_and_ended() {
    open_before_the_check = open_descriptors();
    auto flooded = answer_from_child(floods, kEnds);
    ASSERT_FALSE(flooded.ok());
    EXPECT_EQ(flooded.error(), "the check answered more than 1024 bytes without ending its line and was stopped");

    auto answered = answer_from_child(leaves_a_helper, kEnds);
    ASSERT_TRUE(answered.ok()) << answered.error();
    pid_t helper = 0;
    std::from_chars(answered->data(), answered->data() + answered->size(), helper);
    ASSERT_GT(helper, 0) << *answered;
    // The helper was in the child's group, ended with it; it is not this process's to reap.
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(helper); })) << "helper " << helper;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // the child was reaped
}

TEST(ChildAnswer, AnswerWithoutEndIsCappedAndWhatTheCheckLeftEndsWithIt) {
    capped_and_ended();
    EXPECT_EQ(testing::run_as_nobody(capped_and_ended), "passed");
}

}  // namespace
}  // namespace voxtrel::support
