#pragma once
// Runs a piece of a test in a forked child, for input that might make a library end the process:
// the child writes its answer to a pipe and leaves with _exit(0), so an exit of any other kind
// is the library's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

#include "test_support/nobody.h"

namespace voxtrel::testing {

struct ChildOutcome {
    bool exited_normally = false;  // the child got to the end of `body`
    int status = 0;                // raw wait status
    std::string answer;            // what `body` returned
    std::string stderr_text;       // the child's standard error (with capture_stderr)
};

inline std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

// A child that hangs is ended after this long, far beyond any test's own work, so that a hang
// shows as a failed test rather than as ctest's time-out of the whole binary.
inline constexpr unsigned kChildLimitSeconds = 300;

// What a child may write to either pipe; past it the rest is dropped.
inline constexpr size_t kChildOutputLimit = 16u << 20;

// Reads both pipes while the child runs, and what is left in them once it has ended: a process the
// child started may hold the pipes' write ends for far longer (a grandchild that outlives it).
// Ends the child when it outlives its limit (if its alarm could not), and waits for it.
inline int read_until_ended(pid_t pid, int answer_fd, std::string& answer, int err_fd, std::string& err) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kChildLimitSeconds + 10);
    auto drain = [](int fd, std::string& out) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            if (out.size() < kChildOutputLimit) out.append(buf, std::min(static_cast<size_t>(n), kChildOutputLimit - out.size()));
        return n == 0;  // at the end of the pipe
    };
    for (int fd : {answer_fd, err_fd}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    bool answer_open = true, err_open = true;
    int status = 0;
    for (;;) {
        pollfd fds[2] = {{answer_open ? answer_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
        ::poll(fds, 2, 50);
        if (answer_open) answer_open = !drain(answer_fd, answer);
        if (err_open) err_open = !drain(err_fd, err);
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
    }
    if (answer_open) drain(answer_fd, answer);
    if (err_open) drain(err_fd, err);
    return status;
}

inline ChildOutcome run_in_child(const std::function<std::string()>& body, bool capture_stderr = false) {
    int answer_pipe[2], err_pipe[2];
    if (::pipe2(answer_pipe, O_CLOEXEC) != 0) return {};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(answer_pipe[0]);
        ::close(answer_pipe[1]);
        return {};
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(answer_pipe[0]);
        ::close(err_pipe[0]);
        if (capture_stderr) ::dup2(err_pipe[1], STDERR_FILENO);
        ::alarm(kChildLimitSeconds);  // SIGALRM's default action ends the child
        // Nothing may unwind out of here: the frames above belong to the forked copy of GoogleTest,
        // which would go on to run the rest of the suite in this child.
        int code = 0;
        std::string answer;
        try {
            answer = body();
        } catch (const std::exception& e) {
            answer = std::string("the body threw: ") + e.what();
            code = 3;
        } catch (...) {
            answer = "the body threw an unknown exception";
            code = 3;
        }
        ssize_t written = ::write(answer_pipe[1], answer.data(), answer.size());
        (void)written;
        ::_exit(code);
    }
    if (pid < 0) {
        const int fork_error = errno;
        for (int fd : {answer_pipe[0], answer_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        ChildOutcome failed;
        failed.answer = std::string("could not fork: ") + std::strerror(fork_error);
        return failed;
    }
    ::close(answer_pipe[1]);
    ::close(err_pipe[1]);
    ChildOutcome outcome;
    outcome.status = read_until_ended(pid, answer_pipe[0], outcome.answer, err_pipe[0], outcome.stderr_text);
    ::close(answer_pipe[0]);
    ::close(err_pipe[0]);
    outcome.exited_normally = WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0;
    return outcome;
}

// Runs `body`, a piece of a test with its own assertions, in a forked child without root's rights:
// what an unprivileged user may do is only seen without root, which may read, change and remove
// anything. Under root the child becomes the user and group nobody (65534, no other groups); a
// suite already run by an ordinary user stays that user. Nothing is run again from the build, so
// it works from a checkout that nobody cannot reach. The child's failures are printed as they
// happen; the answer is "passed" when it recorded none.
inline std::string run_as_nobody(const std::function<void()>& body) {
    std::fflush(stdout);  // or the child prints what the parent had not written yet a second time
    const ChildOutcome outcome = run_in_child([&]() -> std::string {
        if (std::string failed = become_nobody(); !failed.empty()) return failed;
        body();
        std::fflush(stdout);
        return ::testing::Test::HasFailure() ? "failed" : "passed";
    });
    if (!outcome.exited_normally) {
        std::string why = "the child ended with wait status " + std::to_string(outcome.status);
        return outcome.answer.empty() ? why : why + " (" + outcome.answer + ")";
    }
    return outcome.answer;
}

// Runs `body` as this user, then, when this is root, as the user nobody (run_as_nobody) with each
// of `theirs` (and everything in it) made nobody's first. Each run's failures name the user.
inline void as_root_and_as_nobody(std::initializer_list<std::filesystem::path> theirs, const std::function<void()>& body) {
    {
        SCOPED_TRACE("as uid " + std::to_string(::geteuid()));
        body();
    }
    if (::geteuid() != 0) return;
    for (const auto& path : theirs) ASSERT_EQ(give_to_nobody(path), "");
    EXPECT_EQ(run_as_nobody([&] {
                  SCOPED_TRACE("as nobody");
                  body();
              }),
              "passed");
}

}  // namespace voxtrel::testing
