/*
 * Starts the desktop's open and settings programs with posix_spawnp from an argument vector, with
 * standard input from /dev/null and the user environment. run either polls waitpid every 10 ms on
 * the platform clock until kWaitLimit, or hands the child at once to a background thread that
 * reaps it. A child still running at the deadline is handed to that thread as well. A settings
 * pane is opened only after the settings program is found on PATH.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/clock/clock.h"
#include "platform/opener/opener.h"
#include "support/log.h"
#include "support/environment.h"
#include "support/runtime.h"

namespace voxtrel::platform {
namespace {

constexpr auto kWaitLimit = std::chrono::milliseconds(2000);

// Whether `program` can be found the way posix_spawnp would find it.
bool on_path(const std::string& program) {
    // A name containing a slash is checked as given, since posix_spawnp does not search PATH for
    // it.
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The <= lets a trailing colon produce a final empty entry: for "/bin:" it checks /bin, then
    // ".".
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // An empty PATH entry means the current directory.
        if (dir.empty()) dir = ".";
        if (::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Starts argv[0] with the arguments as given (no shell), standard input from /dev/null; -1 with
// the system's error text in `error` when it cannot be started.
pid_t spawn(const std::vector<std::string>& args, std::string* error = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> env = support::user_environment();
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), support::environment_block(env).data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        support::log_line("opener: cannot start " + args[0] + ": " + std::strerror(rc));
        if (error) *error = std::strerror(rc);
        return -1;
    }
    return pid;
}

void reap_in_background(pid_t pid) {
    bool started = support::spawn_guarded("opener", [pid] {
        int status = 0;
        // Retries on EINTR so the child is collected instead of lingering as a zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    });
    if (!started) support::log_line("opener: child " + std::to_string(pid) + " left unreaped");
}

void run(const std::vector<std::string>& args, bool wait) {
    pid_t pid = spawn(args);
    if (pid < 0) return;
    if (!wait) {
        reap_in_background(pid);
        return;
    }
    auto deadline = clock().steady_now() + kWaitLimit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // r == 0 means still running; r == pid means exited and reaped; any other failure (such as
        // no such child) leaves nothing to wait for.
        if (r == pid || (r < 0 && errno != EINTR)) return;
        if (clock().steady_now() >= deadline) break;
        clock().sleep_for(std::chrono::milliseconds(10));
    }
    // Past the deadline the child is still running; a reaping thread collects it without blocking
    // the caller any longer.
    reap_in_background(pid);
}

class LinuxOpener : public Opener {
public:
    LinuxOpener(std::string open_program, std::string settings_program)
        : open_(std::move(open_program)), settings_(std::move(settings_program)) {}
    void open_and_wait(const std::string& target) override { run({open_, target}, true); }
    support::Status open_detached(const std::string& target) override {
        std::string error;
        pid_t pid = spawn({open_, target}, &error);
        // Unlike run, a start failure is returned to the caller as the system's text.
        if (pid < 0) return support::err(error);
        reap_in_background(pid);
        return {};
    }
    bool open_settings_pane(SettingsPane pane, bool wait) override {
        // A missing program gives false and one log line here, before any spawn is tried.
        if (!on_path(settings_)) {
            support::log_line(std::string("opener: no settings program for the ") + settings_panel_name(pane) +
                              " pane on this desktop");
            return false;
        }
        run({settings_, settings_panel_name(pane)}, wait);
        return true;
    }

private:
    std::string open_, settings_;
};

}  // namespace

std::shared_ptr<Opener> make_linux_opener(std::string open_program, std::string settings_program) {
    return std::make_shared<LinuxOpener>(std::move(open_program), std::move(settings_program));
}

}  // namespace voxtrel::platform
