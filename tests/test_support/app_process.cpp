/*
 * Runs a child process with both output streams piped, and one thread per stream cuts what arrives
 * into lines. The lines are kept under one shared mutex, and a condition variable wakes waiters
 * after each new line. The query methods copy or scan the lines under that same lock, and
 * wait_for_stderr sleeps on the condition variable until a matching line appears or time runs out.
 * The destructor ends the child before joining the readers, so the readers can stop. PrivateBus
 * starts a session dbus-daemon through this class and takes the first line it prints as its
 * address, and app_test_env points the app at that bus and at folders below a test folder.
 */
#include "test_support/app_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace voxtrel::testing {

AppProcess::AppProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
    : child_(args, SpawnOptions{.out = Stream::pipe, .err = Stream::pipe, .env = env}) {
    // Each reader thread gets its own descriptor and closes it when done. The threads use `this`,
    // so the destructor has to join them before the members go away.
    out_reader_ = std::thread([this, fd = child_.take_out()] { reader(fd, &out_); });
    err_reader_ = std::thread([this, fd = child_.take_err()] { reader(fd, &err_); });
}

AppProcess::~AppProcess() {
    // A zero wait only checks whether the child has already ended. A child still running is killed
    // and waited for up to ten seconds, so that its pipes can close and the readers' reads can end
    // before the joins.
    if (!child_.wait_exit(std::chrono::milliseconds(0))) {
        child_.signal(SIGKILL);
        child_.wait_exit(std::chrono::seconds(10));
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

void AppProcess::reader(int fd, std::vector<std::string>* lines) {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried. End of file (0) or any other error ends the
        // loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        // Example: if pending holds "ab\ncd", the loop stores "ab" and keeps "cd" until the next
        // read supplies the rest of that line.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> l(mutex_);
            lines->push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> l(mutex_);
    // A last line without a trailing newline is still kept, and waiters are woken once more so
    // they rescan.
    if (!pending.empty()) lines->push_back(pending);
    changed_.notify_all();
    close(fd);
}

std::optional<std::string> AppProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mutex_);
    // `seen` is the index of the first line not yet scanned, so each wake checks only new lines.
    // The readers only ever append, so earlier indices stay valid.
    size_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (; seen < err_.size(); ++seen)
            if (err_[seen].find(text) != std::string::npos) return err_[seen];
        // Spurious wakes simply loop back. On time-out, lines that arrived just before the
        // deadline are still checked once before giving up.
        if (changed_.wait_until(l, deadline) == std::cv_status::timeout) {
            for (; seen < err_.size(); ++seen)
                if (err_[seen].find(text) != std::string::npos) return err_[seen];
            return std::nullopt;
        }
    }
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) { return child_.wait_exit(limit); }

std::vector<std::string> AppProcess::stdout_lines() {
    std::lock_guard<std::mutex> l(mutex_);
    return out_;
}

std::vector<std::string> AppProcess::stderr_lines() {
    std::lock_guard<std::mutex> l(mutex_);
    return err_;
}

size_t AppProcess::count_stderr(const std::string& text) {
    std::lock_guard<std::mutex> l(mutex_);
    size_t n = 0;
    for (const auto& line : err_)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

std::string AppProcess::stderr_text() {
    std::lock_guard<std::mutex> l(mutex_);
    std::string all;
    for (const auto& line : err_) all += line + "\n";
    return all;
}

PrivateBus::PrivateBus()
    : daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:dir=" + socket_dir_.str(),
               "--print-address=1"},
              {}) {
    // Polls every 25 ms, up to 200 times (about five seconds), for the address the daemon prints
    // on standard output. If no line comes, address_ stays empty.
    for (int i = 0; i < 200 && daemon_.stdout_lines().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto lines = daemon_.stdout_lines();
    if (!lines.empty()) address_ = lines[0];
}

std::map<std::string, std::string> app_test_env(const TempDir& dir, const PrivateBus& bus, const std::string& script) {
    return {
        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
        {"VOXTREL_DATA_DIR", dir.str() + "/data"},
        {"XDG_DATA_HOME", dir.str() + "/xdg-data"},
        {"XDG_CONFIG_HOME", dir.str() + "/xdg-config"},
        {"XDG_CACHE_HOME", dir.str() + "/xdg-cache"},
        {"NO_AT_BRIDGE", "1"},
        {"VOXTREL_TEST_SCRIPT", script},
    };
}

}  // namespace voxtrel::testing
