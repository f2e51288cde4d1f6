#include "support/child_answer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

namespace voxtrel::support {
namespace {

void write_all(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

[[noreturn]] void answer_and_exit(int fd, const std::function<Result<std::string>()>& check) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // a driver's crash leaves no core file behind
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);   // nor a child that outlives its parent
    std::string message;
    try {
        Result<std::string> answer = check();
        message = answer ? "+" + *answer : "-" + answer.error();
    } catch (const std::exception& e) {
        message = std::string("-the check threw: ") + e.what();
    } catch (...) {
        message = "-the check threw";
    }
    // One line, short enough for the pipe to take in one write: the line's end is the answer's.
    if (message.size() > kMaxChildAnswer) message.resize(kMaxChildAnswer);
    for (char& c : message)
        if (c == '\n') c = ' ';
    write_all(fd, message + "\n");
    // Neither our exit handlers nor the buffered output copied from the parent belong to the child.
    ::_exit(0);
}

// Whether the child has ended, leaving it unreaped: until it is, its pid and its group's id
// cannot be taken by another process, so signalling the group reaches only what it started.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

// Waits for the child until `deadline`, then kills it and gives it a moment more to go; then ends
// what is left of its group and reaps it. A child the kernel cannot stop in time (asleep inside a
// driver) is left as a zombie rather than waited on.
std::optional<int> reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    bool killed = false;
    while (!has_ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            if (killed) return std::nullopt;
            ::kill(-pid, SIGKILL);
            killed = true;
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-pid, SIGKILL);  // the helpers the check left behind
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, 0);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return std::nullopt;  // reaped elsewhere (SIGCHLD ignored)
    }
}

}  // namespace

ChildAnswer start_child_answer(const std::function<Result<std::string>()>& check) {
    ChildAnswer child;
    child.started = std::chrono::steady_clock::now();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        child.error = std::string("no pipe for the check: ") + std::strerror(errno);
        return child;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        child.error = std::string("no child for the check: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return child;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::close(fds[0]);
        answer_and_exit(fds[1], check);
    }
    ::setpgid(pid, pid);  // both sides: the group exists whichever runs first
    ::close(fds[1]);
    child.pid = pid;
    child.fd = fds[0];
    return child;
}

Result<std::string> take_child_answer(ChildAnswer& child, std::chrono::milliseconds limit) {
    if (child.pid < 0) return err(child.error);
    const auto deadline = child.started + limit;
    std::string message;
    bool complete = false;  // the answer's line has ended
    bool ended = false;     // every writer closed its end
    bool too_long = false;  // more than an answer's worth without a line's end
    while (!complete && !ended && !too_long) {
        // Past the deadline the pipe is still read once: an answer that came meanwhile counts.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{child.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[512];
        const ssize_t n = ::read(child.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = true;
        } else {
            message.append(buffer, static_cast<size_t>(n));
            if (const size_t end = message.find('\n'); end != std::string::npos) {
                message.resize(end);
                complete = message.size() <= kMaxChildAnswer;
                too_long = !complete;
            } else if (message.size() > kMaxChildAnswer) {
                too_long = true;
            }
        }
    }
    ::close(child.fd);
    child.fd = -1;
    const auto now = std::chrono::steady_clock::now();
    const std::optional<int> status = reap(child.pid, (complete || ended) ? now + limit : now);
    child.pid = -1;

    if (too_long)
        return err("the check answered more than " + std::to_string(kMaxChildAnswer) +
                   " bytes without ending its line and was stopped");
    if (!complete && !ended) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(limit.count()) / 1000.0);
        return err(std::string("the check gave no answer within ") + seconds + " and was stopped");
    }
    if (!complete) {
        if (status && WIFSIGNALED(*status))
            return err(std::string("the check crashed (") + strsignal(WTERMSIG(*status)) + ")");
        return err("the check ended without an answer");
    }
    if (!message.empty() && message[0] == '+') return message.substr(1);
    if (!message.empty() && message[0] == '-') return err(message.substr(1));
    return err("the check ended without an answer");
}

Result<std::string> answer_from_child(const std::function<Result<std::string>()>& check,
                                      std::chrono::milliseconds limit) {
    ChildAnswer child = start_child_answer(check);
    return take_child_answer(child, limit);
}

}  // namespace voxtrel::support
