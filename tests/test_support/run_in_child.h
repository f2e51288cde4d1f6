#pragma once
// Runs a piece of a test in a forked child, for input that might make a library end the process:
// the child writes its answer to a pipe and leaves with _exit(0), so an exit of any other kind
// is the library's.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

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

inline ChildOutcome run_in_child(const std::function<std::string()>& body, bool capture_stderr = false) {
    int answer_pipe[2], err_pipe[2];
    if (::pipe(answer_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(answer_pipe[0]);
        ::close(err_pipe[0]);
        if (capture_stderr) ::dup2(err_pipe[1], STDERR_FILENO);
        std::string answer = body();
        ssize_t written = ::write(answer_pipe[1], answer.data(), answer.size());
        (void)written;
        ::_exit(0);
    }
    ::close(answer_pipe[1]);
    ::close(err_pipe[1]);
    ChildOutcome outcome;
    // Standard error first: it may be long, the answer is small and comes last.
    outcome.stderr_text = read_all(err_pipe[0]);
    outcome.answer = read_all(answer_pipe[0]);
    ::close(answer_pipe[0]);
    ::close(err_pipe[0]);
    ::waitpid(pid, &outcome.status, 0);
    outcome.exited_normally = WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0;
    return outcome;
}

// Runs `body`, a piece of a test with its own assertions, in a forked child that has left root's
// rights for the user and group nobody (65534, no other groups): what an unprivileged user may do
// is only seen without root, which may read, change and remove anything. Nothing is run again
// from the build, so it works from a checkout that nobody cannot reach. The child's failures are
// printed as they happen; the answer is "passed" when it recorded none.
inline std::string run_as_nobody(const std::function<void()>& body) {
    std::fflush(stdout);  // or the child prints what the parent had not written yet a second time
    const ChildOutcome outcome = run_in_child([&]() -> std::string {
        constexpr gid_t kNobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            return std::string("could not become the user nobody: ") + std::strerror(errno);
        body();
        std::fflush(stdout);
        return ::testing::Test::HasFailure() ? "failed" : "passed";
    });
    if (!outcome.exited_normally) return "the child ended with wait status " + std::to_string(outcome.status);
    return outcome.answer;
}

}  // namespace voxtrel::testing
