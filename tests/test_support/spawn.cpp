/*
 * Child starts a program with posix_spawnp and connects each standard stream to the parent's own
 * descriptor, to /dev/null or to a pipe; it keeps the parent's pipe ends and the pid until they
 * are closed, handed over or reaped. Once waitpid reports the exit status, it is cached in
 * status_, so later waits return it without calling waitpid again and signal stops sending.
 * read_line keeps output read past a line end in pending_, and read_out returns that text first.
 * run builds on Child: it pipes the output, closes the input, reads to the end and then waits.
 */
#include "test_support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace voxtrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Setting fd to -1 after closing makes a second call do nothing, for example from the destructor
// after close_in.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The child's environment is built in a map, so a key in extra replaces the inherited value
// instead of appearing twice; entries without '=' are dropped, and the result comes out sorted by
// name.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) merged[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
    return out;
}

// Leaving -1 behind keeps the destructor from closing a descriptor the caller now owns.
int take(int& fd) {
    int taken = fd;
    fd = -1;
    return taken;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) throw std::runtime_error("no program to start");
    // Our ends get close-on-exec, so no other child inherits them; dup2 clears it on the child's.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto make_pipe = [](int fds[2]) {
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    };
    if (options.in == Stream::pipe) make_pipe(in);
    if (options.out == Stream::pipe) make_pipe(out);
    // With err_to_out no error pipe is made; standard error is later duplicated from descriptor 1,
    // which by then is already the output pipe or /dev/null, because file actions run in the order
    // they were added.
    if (options.err == Stream::pipe && !options.err_to_out) make_pipe(err);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stream::inherit adds no action, so the child keeps whatever the parent has at that number.
    auto stream = [&](Stream how, int pipe_end, int target, int null_flags) {
        if (how == Stream::pipe) posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
        if (how == Stream::null) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
    };
    stream(options.in, in[0], 0, O_RDONLY);
    stream(options.out, out[1], 1, O_WRONLY);
    if (options.err_to_out) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else stream(options.err, err[1], 2, O_WRONLY);
    // A dup2 onto the same number clears close-on-exec for that descriptor in the child, so
    // descriptors opened with O_CLOEXEC still reach it.
    for (int fd : options.pass_fds) posix_spawn_file_actions_adddup2(&actions, fd, fd);

    // Owned copies are needed because posix_spawnp takes arrays of non-const char pointers, each
    // array ending in a null pointer.
    std::vector<std::string> args = argv, env = merged_environment(options.env);
    std::vector<char*> arg_ptrs, env_ptrs;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    for (auto& e : env) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    // posix_spawnp returns an error number instead of setting errno, which is why rc, not errno,
    // goes to strerror below.
    int rc = posix_spawnp(&pid_, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);

    // The child's ends are closed in the parent whether or not the spawn worked, so out_ reaches
    // end of file once the child and whatever inherited those ends have closed them.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // Because a throwing constructor runs no destructor, the parent's ends must be closed here.
    if (rc != 0) {
        pid_ = -1;
        close_fd(in_);
        close_fd(out_);
        close_fd(err_);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

// Closing standard input first lets a child that reads it see end of input; a child still running
// is then killed at once, with no grace period, and reaped before the output pipes are closed.
Child::~Child() {
    close_fd(in_);
    if (pid_ > 0 && !wait_exit(std::chrono::milliseconds(0))) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    close_fd(out_);
    close_fd(err_);
}

int Child::take_in() { return take(in_); }
int Child::take_out() { return take(out_); }
int Child::take_err() { return take(err_); }
void Child::close_in() { close_fd(in_); }

// Polls waitpid without blocking every 10 ms until the deadline, so a limit of 0 checks exactly
// once. A child killed by signal 9 gives 137, and one that exits with 3 gives 3.
std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;  // reaped elsewhere
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Child::wait() {
    // Returns -1 for a child that was never started, or when waitpid fails for a reason other than
    // an interruption; interruptions are retried.
    if (status_ || pid_ <= 0) return status_.value_or(-1);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
}

// Once the status is known the child has been reaped here and its pid may be reused, so no signal
// is sent.
void Child::signal(int signal_number) {
    if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

// Whole lines already in pending_ are returned before any read, so several lines that came in one
// read are handed out one per call. The time left is recomputed on each pass, so the limit covers
// the whole call. A trailing piece without a line end stays in pending_ for read_out.
std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (out_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

// Blocks until every holder of the pipe's write end has closed it; a read error other than EINTR
// ends the loop as end of file does.
std::string Child::read_out() {
    std::string all = std::exchange(pending_, std::string());
    if (out_ < 0) return all;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    return all;
}

// The output is forced to a pipe whatever options said. Closing a piped standard input before
// reading stops a child that reads it from waiting forever while the parent waits for its output.
Finished run(const std::vector<std::string>& argv, SpawnOptions options) {
    options.out = Stream::pipe;
    Child child(argv, options);
    child.close_in();
    std::string out = child.read_out();
    return {child.wait(), std::move(out)};
}

}  // namespace voxtrel::testing
