// Each runtime has a keeper, voxtrel-runtime-keeper (runtime_keeper.c): a small program of its
// own, spawned (and so exec'd at once: no child of the app runs the app's executable) with the
// program's command line after its own arguments. It starts the program in a session of its own,
// is its subreaper, stops the whole runtime when the app asks (SIGTERM) and at once when the app
// ends in any way (a pipe whose write end only the app holds closes), and keeps a sentinel that
// ends the runtime when the keeper itself dies, or when the app dies while the keeper is stopped.
//
// The app's side: a stop is bounded whatever the keeper does (stopped, killed, hung): SIGCONT and
// SIGTERM to the keeper, SIGKILL to it when the grace and a margin have passed, and then a wait for
// the sentinel's sweep, each with a deadline; what could not be waited for is logged. The keeper
// is the app's own unreaped child until it is waited for here, so its pid names it until then; the
// sentinel is signalled only through a pidfd taken while the keeper, its parent, was alive.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/child_process/child_process.h"
#include "platform/child_process/runtime_keeper_protocol.h"
#include "platform/child_process/socket_diag.h"
#include "support/environment.h"
#include "support/helper_program.h"
#include "support/log.h"

namespace voxtrel::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string system_error(int code) { return std::strerror(code); }

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        std::string text = "signal: " + std::to_string(sig);
        if (const char* name = sigabbrev_np(sig)) text += std::string(" (SIG") + name + ")";
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return "wait status: " + std::to_string(status);
}

bool failed(int wait_status) { return !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0; }

constexpr milliseconds kGrace{500};          // the keeper's SIGTERM to SIGKILL
constexpr milliseconds kKeeperMargin{1000};  // beyond the grace, before the keeper itself is killed
constexpr milliseconds kStopLimit{3000};     // beyond the grace: the whole stop, sweep included

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// A mark no other process has: 128 random bits.
std::string new_mark() {
    unsigned char bytes[16] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    std::string text;
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        text += hex;
    }
    return text + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(Clock::now().time_since_epoch().count());
}

// A descriptor moved to 10 or above (close-on-exec), so that the spawn's dup2 onto 3..5 never
// overwrites another one it still has to copy.
int moved_up(int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return moved;
}

struct Launched {
    pid_t program = -1;
    pid_t keeper = -1;
    int sentinel = -1;   // pidfd of the keeper's sentinel
    int status_fd = -1;  // the keeper's messages about the end
    int life_fd = -1;    // its closing is the app's end, to the keeper and the sentinel
    std::string mark;    // "VOXTREL_RUNTIME_MARK=<value>", in the environment of each of its processes
};

// The start time of `pid` (clock ticks since boot) and whether its environment holds `mark`; nullopt
// when it cannot be read or has ended.
std::optional<std::pair<unsigned long long, bool>> start_and_mark(const std::string& pid, const std::string& mark) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    if (line[close + 2] == 'Z' || line[close + 2] == 'X') return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 0; i < 19; ++i) rest >> field;  // state .. itrealvalue
    unsigned long long start = 0;
    if (!(rest >> start)) return std::nullopt;
    std::ifstream environ("/proc/" + pid + "/environ", std::ios::binary);
    bool marked = false;
    for (std::string entry; !marked && std::getline(environ, entry, '\0');) marked = entry == mark;
    return std::make_pair(start, marked);
}

// What is left of a runtime whose keeper and sentinel are both gone: every process of this user
// whose environment holds the runtime's mark, each signalled through a pidfd taken before it was
// checked again. Until a pass finds none or `deadline`; whether none was left.
bool end_marked_processes(const std::string& mark, Clock::time_point deadline) {
    const uid_t self = ::getuid();
    for (;;) {
        size_t alive = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
            struct stat owner {};
            if (self != 0 && (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != self)) continue;
            const auto before = start_and_mark(pid, mark);
            if (!before || !before->second) continue;
            const int pidfd = pidfd_open(static_cast<pid_t>(std::stol(pid)));
            if (pidfd < 0) continue;
            const auto after = start_and_mark(pid, mark);
            if (after && after->second && after->first == before->first && pidfd_signal(pidfd, SIGKILL) == 0) ++alive;
            ::close(pidfd);
        }
        if (alive == 0) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

support::Result<Launched> spawn_keeper(const ChildSpec& spec) {
    const auto keeper_program = support::helper_program(kKeeperProgramName);
    if (!keeper_program) {
        std::string missing = "the runtime keeper ";
        missing.append(kKeeperProgramName).append(" was not found beside the app");
        return support::err(missing);
    }

    std::vector<std::string> args{keeper_program->string(), std::to_string(kGrace.count()), spec.program.string()};
    args.insert(args.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env;
    auto set_here = [&](std::string_view name) {
        if (name == kKeeperMarkVariable) return true;
        for (const auto& [set_name, value] : spec.env)
            if (name == set_name) return true;
        return false;
    };
    for (std::string& entry : support::user_environment())
        if (!set_here(std::string_view(entry).substr(0, entry.find('=')))) env.push_back(std::move(entry));
    for (const auto& [name, value] : spec.env) env.push_back(name + "=" + value);
    std::string mark = kKeeperMarkVariable;
    mark.append("=").append(new_mark());
    const std::string runtime_mark = mark;
    env.push_back(std::move(mark));
    std::vector<char*> envp = support::environment_block(env);

    int report[2] = {-1, -1}, status[2] = {-1, -1}, life[2] = {-1, -1};
    auto close_all = [&] {
        for (int fd : {report[0], report[1], status[0], status[1], life[0], life[1]})
            if (fd >= 0) ::close(fd);
    };
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(life, O_CLOEXEC) != 0) {
        const int e = errno;
        close_all();
        return support::err(system_error(e));
    }
    for (int* fd : {&report[1], &status[1], &life[0]}) *fd = moved_up(*fd);
    if (report[1] < 0 || status[1] < 0 || life[0] < 0) {
        const int e = errno;
        close_all();
        return support::err(system_error(e));
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    for (int fd = 0; fd < 3; ++fd) ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(&actions, report[1], kKeeperReportFd);
    ::posix_spawn_file_actions_adddup2(&actions, status[1], kKeeperStatusFd);
    ::posix_spawn_file_actions_adddup2(&actions, life[0], kKeeperLifeFd);
    // Every signal at its default and none blocked; the keeper sets up its own.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t keeper = -1;
    const int spawned = ::posix_spawn(&keeper, argv[0], &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    for (int* fd : {&report[1], &status[1], &life[0]}) {
        ::close(*fd);
        *fd = -1;
    }
    if (spawned != 0) {
        close_all();
        return support::err("the runtime keeper could not be started: " + system_error(spawned));
    }

    Launched out;
    out.keeper = keeper;
    int failure = 0;
    pid_t sentinel = -1;
    KeeperMessage message{};
    for (;;) {
        ssize_t n;
        while ((n = ::read(report[0], &message, sizeof message)) < 0 && errno == EINTR) {}
        if (n != static_cast<ssize_t>(sizeof message)) break;  // every writer has exec'd or ended
        if (message.kind == kKeeperStarted) out.program = message.value;
        else if (message.kind == kKeeperSentinel) sentinel = message.value;
        else if (message.kind == kKeeperFailed) failure = message.value;
    }
    ::close(report[0]);
    report[0] = -1;
    // The sentinel is the keeper's child and the keeper is not yet waited for: the pid names it
    // now, unless it has already ended, which its parent tells.
    if (sentinel > 0) {
        out.sentinel = pidfd_open(sentinel);
        std::ifstream stat("/proc/" + std::to_string(sentinel) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        long parent = 0;
        if (close != std::string::npos) std::sscanf(line.c_str() + close + 2, "%*c %ld", &parent);
        if (out.sentinel >= 0 && parent != keeper) {
            ::close(out.sentinel);
            out.sentinel = -1;
        }
    }
    if (failure || out.program < 0) {
        // The keeper ends at once once the program has failed; the life pipe's end hurries it.
        ::close(life[1]);
        life[1] = -1;
        int keeper_status = 0;
        while (::waitpid(keeper, &keeper_status, 0) < 0 && errno == EINTR) {}
        if (out.sentinel >= 0) ::close(out.sentinel);
        close_all();
        return support::err(system_error(failure ? failure : ECHILD));
    }
    out.mark = runtime_mark;
    out.status_fd = status[0];
    out.life_fd = life[1];
    ::fcntl(out.status_fd, F_SETFL, O_NONBLOCK);
    return out;
}

// The socket inodes of the listeners that a connection to 127.0.0.1:<port> could reach.
support::Result<std::set<unsigned long>> loopback_listeners(uint16_t port) { return loopback_listener_inodes(port); }

enum class Life { running, ending, ended };

// How far `pid` is, from what anyone may read of it. An ending process (PF_EXITING, not yet a
// zombie) has already let go of its memory, and the kernel then gives its descriptors to root only.
Life life_of(pid_t pid) {
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING in the task flags
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) return Life::running;
        const char state = line[close + 2];
        if (state == 'Z' || state == 'X') return Life::ended;
        // After the state: ppid, pgrp, session, tty, tpgid, then the flags.
        std::istringstream rest(line.substr(close + 3));
        std::string skipped;
        unsigned long flags = 0;
        for (int i = 0; i < 5; ++i) rest >> skipped;
        if (rest >> flags && (flags & kExiting)) return Life::ending;
        return Life::running;
    }
    return ::kill(pid, 0) != 0 && errno == ESRCH ? Life::ended : Life::running;  // EPERM: it lives, as another user
}

// The socket inodes among a process's open descriptors, added to `inodes`. A process that ended
// meanwhile has none; one caught in its exit is reported as `ending` (what it held is being closed,
// and the listeners read before may still show it); a live one whose descriptors cannot be read is
// a failure, never "none".
PortCheck add_socket_inodes(pid_t pid, std::set<unsigned long>& inodes, bool& ending) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        const int e = errno;
        const Life life = life_of(pid);
        if (life == Life::ended) return {};
        if (life == Life::ending) {
            ending = true;
            return {};
        }
        PortCheck failed;
        failed.failure = e == ENOENT ? PortCheck::Failure::hidden
                         : e == EACCES || e == EPERM ? PortCheck::Failure::unreadable
                                                     : PortCheck::Failure::system;
        failed.error = "process " + std::to_string(pid) + ": " + system_error(e);
        return failed;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
        if (n <= 0) continue;  // closed meanwhile
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    ::closedir(dir);
    return {};
}

// The children of every thread of `pid`.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream list(tasks + "/" + entry->d_name + "/children");
        for (pid_t child; list >> child;) out.push_back(child);
    }
    ::closedir(dir);
    return out;
}

class LinuxChild final : public ChildProcess {
public:
    LinuxChild(Launched launched, std::string program) : launched_(launched), program_(std::move(program)) {}
    ~LinuxChild() override {
        stop();
        std::lock_guard<std::mutex> l(mutex_);
        close_descriptors();
    }

    pid_t pid() const override { return launched_.program; }

    support::Result<std::optional<std::string>> exit_status() override {
        std::lock_guard<std::mutex> l(mutex_);
        if (status_) return status_;
        auto reaped = reap_keeper();
        if (!reaped) return support::err(reaped.error());
        if (*reaped) return status_;
        if (port_ && (saw_own_listener_ ? program_ended() : program_status_.has_value())) {
            bool ending = false;
            end_if_left_behind(check_listener(*port_, ending), ending);
            if (status_) return status_;
        }
        return std::optional<std::string>();
    }

    void stop() override {
        std::lock_guard<std::mutex> l(mutex_);
        stop_locked();
    }

    PortCheck port_listener(uint16_t port) override {
        std::lock_guard<std::mutex> l(mutex_);
        if (port_ != port) saw_own_listener_ = false;
        port_ = port;
        // A process of the runtime caught in its exit is gone within moments; the question is
        // asked again then, listeners and all, since what it held may still be listed. Past
        // kExitWait the answer is Failure::system, saying so.
        const auto give_up = Clock::now() + kExitWait;
        for (;;) {
            bool ending = false;
            PortCheck out = check_listener(port, ending);
            if (!ending) {
                if (out.ok() && out.listener == PortListener::the_process) saw_own_listener_ = true;
                read_messages();
                end_if_left_behind(out, ending);
                return out;
            }
            if (Clock::now() > give_up) {
                out.failure = PortCheck::Failure::system;
                out.error = "a process of the runtime has been ending for over " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kExitWait).count()) +
                            " s, and while it ends its open files cannot be read";
                return out;
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
    }

private:
    static constexpr auto kExitWait = std::chrono::seconds(2);

    // All below with mutex_ held.

    // The program has ended and others of its processes may live on: a runtime whose port has no
    // listener of its own any more has ended (a helper it left behind serves nobody), and so has
    // one whose program failed before anything of it listened; what is left of it is stopped. A
    // program that exits 0 while it starts is one that daemonizes: its server is waited for.
    void end_if_left_behind(const PortCheck& check, bool ending) {
        if (status_ || ending || !check.ok() || check.listener == PortListener::the_process) return;
        if (saw_own_listener_ ? program_ended() : program_status_ && failed(*program_status_)) stop_locked();
    }

    // Whether the program has ended, told by the keeper or, before it has said so, seen in /proc:
    // until the keeper waits for it the pid is the program's (a zombie once ended).
    bool program_ended() {
        read_messages();
        if (program_status_) return true;
        std::ifstream stat("/proc/" + std::to_string(launched_.program) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;  // waited for already; the keeper's word is on its way
        const size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
    }

    PortCheck check_listener(uint16_t port, bool& ending) {
        auto listeners = loopback_listeners(port);
        PortCheck out;
        if (!listeners) {
            out.failure = PortCheck::Failure::system;
            out.error = listeners.error();
            return out;
        }
        if (listeners->empty()) return out;
        out.listener = PortListener::other_process;
        if (ended()) return out;
        // The keeper and its sentinel hold no socket; the keeper's descendants are the runtime.
        std::set<unsigned long> own;
        std::vector<pid_t> pending = children_of(launched_.keeper);
        std::set<pid_t> seen;
        while (!pending.empty()) {
            const pid_t pid = pending.back();
            pending.pop_back();
            if (!seen.insert(pid).second) continue;
            PortCheck read = add_socket_inodes(pid, own, ending);
            if (!read.ok()) return read;
            for (pid_t child : children_of(pid)) pending.push_back(child);
        }
        for (unsigned long inode : *listeners)
            if (!own.contains(inode)) return out;
        out.listener = PortListener::the_process;
        return out;
    }

    // Whether the keeper, and with it the runtime, has ended; it is not reaped here.
    bool ended() {
        if (status_) return true;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(launched_.keeper), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno == ECHILD;
        return info.si_pid != 0;
    }

    // The keeper's messages so far; false once it and its sentinel have closed the pipe.
    bool read_messages() {
        if (launched_.status_fd < 0) return false;
        KeeperMessage message{};
        for (;;) {
            const ssize_t n = ::read(launched_.status_fd, &message, sizeof message);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) return false;
            if (n != static_cast<ssize_t>(sizeof message)) return true;  // nothing more yet
            if (message.kind == kKeeperProgramEnded || message.kind == kKeeperAllEnded) program_status_ = message.value;
            if (message.kind == kKeeperAllEnded) all_ended_ = true;
        }
    }

    // Whether the keeper has ended; then it has been waited for and status_ is set.
    support::Result<bool> reap_keeper() {
        read_messages();
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(launched_.keeper, &status, WNOHANG)) < 0 && errno == EINTR) {}
        if (r < 0) return support::err(system_error(errno));
        if (r == 0) return false;
        finish(status, Clock::now() + kStopLimit);
        return true;
    }

    // Once the keeper has been waited for. A keeper that died before the runtime leaves the rest to
    // its sentinel, which closes the status pipe when it is done.
    void finish(int keeper_status, Clock::time_point deadline) {
        bool open = read_messages();
        if (!all_ended_) {
            if (open && launched_.sentinel >= 0) pidfd_signal(launched_.sentinel, SIGCONT);
            while (open && Clock::now() < deadline) {
                pollfd wait{launched_.status_fd, POLLIN, 0};
                const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
                ::poll(&wait, 1, static_cast<int>(std::clamp<long long>(left, 1, 100)));
                open = read_messages();
            }
            // The sentinel is done, or gone too: what it may have missed is ended here.
            const bool none_left = end_marked_processes(launched_.mark, deadline);
            if (open || !none_left)
                support::log_line("child_process: the keeper of " + program_ + " ended before its runtime, and what is "
                                  "left of the runtime could not be waited for within " +
                                  std::to_string(kStopLimit.count()) + " ms");
        }
        status_ = describe_wait_status(all_ended_ || program_status_ ? program_status_.value_or(0) : keeper_status);
        close_descriptors();
    }

    void stop_locked() {
        if (status_) return;
        const auto started = Clock::now();
        ::kill(launched_.keeper, SIGTERM);
        ::kill(launched_.keeper, SIGCONT);
        if (launched_.sentinel >= 0) pidfd_signal(launched_.sentinel, SIGCONT);
        auto wait_keeper = [&](Clock::time_point until) -> std::optional<int> {
            for (;;) {
                int status = 0;
                pid_t r;
                while ((r = ::waitpid(launched_.keeper, &status, WNOHANG)) < 0 && errno == EINTR) {}
                if (r == launched_.keeper) return status;
                if (r < 0) return 0;  // waited for elsewhere: nothing is left to wait for
                if (Clock::now() >= until) return std::nullopt;
                if (launched_.status_fd >= 0) {
                    pollfd wait{launched_.status_fd, POLLIN, 0};
                    ::poll(&wait, 1, 5);
                    read_messages();
                } else {
                    std::this_thread::sleep_for(milliseconds(5));
                }
            }
        };
        auto status = wait_keeper(started + kGrace + kKeeperMargin);
        if (!status) {
            support::log_line("child_process: the keeper of " + program_ + " did not end its runtime within " +
                              std::to_string((kGrace + kKeeperMargin).count()) + " ms of the stop; killing it");
            ::kill(launched_.keeper, SIGKILL);
            status = wait_keeper(started + kGrace + kStopLimit);
        }
        if (!status) {
            support::log_line("child_process: the keeper of " + program_ + " (pid " +
                              std::to_string(launched_.keeper) + ") could not be waited for within " +
                              std::to_string((kGrace + kStopLimit).count()) + " ms of the stop");
            status_ = "exit status: unknown";
            close_descriptors();
            return;
        }
        finish(*status, started + kGrace + kStopLimit);
    }

    void close_descriptors() {
        for (int* fd : {&launched_.status_fd, &launched_.life_fd, &launched_.sentinel}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    Launched launched_;
    const std::string program_;
    std::mutex mutex_;
    std::optional<std::string> status_;
    std::optional<int> program_status_;  // the program's wait status, once it has ended
    bool all_ended_ = false;             // the keeper told that nothing of the runtime is left
    std::optional<uint16_t> port_;       // the port last asked about
    bool saw_own_listener_ = false;      // a listener there was found the runtime's own
};

class LinuxChildProcesses final : public ChildProcesses {
public:
    PortReservation reserve_port() override {
        PortReservation out;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            out.failure = PortReservation::Failure::bind;
            out.error = system_error(errno);
            return out;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            out.failure = PortReservation::Failure::bind;
            out.error = system_error(errno);
        } else {
            socklen_t len = sizeof addr;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
                out.failure = PortReservation::Failure::read;
                out.error = system_error(errno);
            } else {
                out.port = ntohs(addr.sin_port);
            }
        }
        ::close(fd);
        return out;
    }

    support::Result<std::unique_ptr<ChildProcess>> start(const ChildSpec& spec) override {
        auto launched = spawn_keeper(spec);
        if (!launched) return support::err(launched.error());
        return std::unique_ptr<ChildProcess>(std::make_unique<LinuxChild>(*launched, spec.program.string()));
    }
};

}  // namespace

std::shared_ptr<ChildProcesses> make_linux_child_processes() { return std::make_shared<LinuxChildProcesses>(); }

}  // namespace voxtrel::platform
