#include "test_support/app_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace voxtrel::testing {

AppProcess::AppProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_copy = args;
    for (auto& s : arg_copy) argv.push_back(s.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error(std::string("cannot start ") + args[0] + ": " + std::strerror(rc));
    }
    out_reader_ = std::thread([this, fd = out[0]] { reader(fd, &out_); });
    err_reader_ = std::thread([this, fd = err[0]] { reader(fd, &err_); });
}

AppProcess::~AppProcess() {
    if (!wait_exit(std::chrono::milliseconds(0))) {
        kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

void AppProcess::reader(int fd, std::vector<std::string>* lines) {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> l(mutex_);
            lines->push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> l(mutex_);
    if (!pending.empty()) lines->push_back(pending);
    changed_.notify_all();
    close(fd);
}

std::optional<std::string> AppProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mutex_);
    size_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (; seen < err_.size(); ++seen)
            if (err_[seen].find(text) != std::string::npos) return err_[seen];
        if (changed_.wait_until(l, deadline) == std::cv_status::timeout) {
            for (; seen < err_.size(); ++seen)
                if (err_[seen].find(text) != std::string::npos) return err_[seen];
            return std::nullopt;
        }
    }
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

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

}  // namespace voxtrel::testing
