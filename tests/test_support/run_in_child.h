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
#include <exception>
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

// A child that hangs is ended after this long, far beyond any test's own work, so that a hang
// shows as a failed test rather than as ctest's time-out of the whole binary.
inline constexpr unsigned kChildLimitSeconds = 300;

inline ChildOutcome run_in_child(const std::function<std::string()>& body, bool capture_stderr = false) {
    int answer_pipe[2], err_pipe[2];
    if (::pipe(answer_pipe) != 0) return {};
    if (::pipe(err_pipe) != 0) {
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
    // Standard error first: it may be long, the answer is small and comes last.
    outcome.stderr_text = read_all(err_pipe[0]);
    outcome.answer = read_all(answer_pipe[0]);
    ::close(answer_pipe[0]);
    ::close(err_pipe[0]);
    ::waitpid(pid, &outcome.status, 0);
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
        constexpr gid_t kNobody = 65534;
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            return std::string("could not become the user nobody: ") + std::strerror(errno);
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

}  // namespace voxtrel::testing
