// Children are forked by one launcher thread that lives as long as the process: the kernel's
// parent-death signal follows the thread that forked, not the process, so a child forked on a
// pool worker would be killed when that worker idles out. Between fork and exec only
// async-signal-safe calls are made (the app has many threads; any of them may hold a lock).
//
// Each runtime has a keeper: a forked copy of the app that does not exec, starts the program in a
// process group of its own and is its subreaper, so every process the program starts stays its
// descendant, even one that daemonizes. The keeper ends the whole runtime when asked (SIGTERM)
// and at once when the app ends in any way (its parent-death signal), and it ends itself only
// once the last of those processes has ended, handing on the program's own wait status.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include "platform/child_process/child_process.h"
#include "platform/child_process/socket_diag.h"
#include "support/channel.h"
#include "support/environment.h"
#include "support/runtime.h"

namespace voxtrel::platform {
namespace {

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

// What the keeper and the program write to the report pipe during a start; each write is one
// message, smaller than PIPE_BUF and so never torn.
struct Report {
    enum Kind : int { started, failed } kind;
    int value;  // the program's pid, or an errno value
};

constexpr int kStopSignal = SIGTERM;      // to the keeper: end the runtime
constexpr int kAppGoneSignal = SIGUSR2;   // the keeper's parent-death signal
constexpr long kGraceMs = 500;            // between SIGTERM and SIGKILL
constexpr long kStopRoundMs = 20;         // while stopping: descendants may reparent to the keeper

long monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Async-signal-safe: the keeper's own children, from /proc/thread-self/children (the keeper has
// one thread). Every orphan among the runtime's descendants is reparented to the keeper.
void signal_direct_children(int sig) {
    const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    ssize_t n;
    long pid = 0;
    bool digits = false;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                pid = pid * 10 + (buf[i] - '0');
                digits = true;
            } else {
                if (digits) ::kill(static_cast<pid_t>(pid), sig);
                pid = 0;
                digits = false;
            }
        }
    }
    if (digits) ::kill(static_cast<pid_t>(pid), sig);
    ::close(fd);
}

// The keeper's life after the program's start, async-signal-safe throughout. Every signal is
// blocked and taken with sigtimedwait: SIGCHLD (reap), kStopSignal, kAppGoneSignal.
[[noreturn]] void keep(pid_t program, int status_fd) {
    sigset_t all;
    sigfillset(&all);
    int program_status = 0;
    bool program_reaped = false;
    bool stopping = false;
    long kill_at = 0;
    for (;;) {
        for (;;) {
            int status = 0;
            const pid_t ended = ::waitpid(-1, &status, WNOHANG);
            if (ended > 0) {
                if (ended == program) {
                    program_status = status;
                    program_reaped = true;
                }
                continue;
            }
            if (ended < 0 && errno == EINTR) continue;
            if (ended < 0) {  // ECHILD: the last of the runtime's processes has ended
                ssize_t written = ::write(status_fd, &program_status, sizeof program_status);
                (void)written;
                ::_exit(0);
            }
            break;
        }
        if (stopping) {
            const int sig = monotonic_ms() >= kill_at ? SIGKILL : SIGTERM;
            // Once the program is reaped its group id may be reused; what is left of the group has
            // been reparented here by then, or is a descendant of what has.
            if (!program_reaped) ::kill(-program, sig);
            signal_direct_children(sig);
        }
        siginfo_t info;
        const timespec round{0, kStopRoundMs * 1000000};
        const int sig = ::sigtimedwait(&all, &info, stopping ? &round : nullptr);
        if (sig == kStopSignal && !stopping) {
            stopping = true;
            kill_at = monotonic_ms() + kGraceMs;
        } else if (sig == kAppGoneSignal) {
            stopping = true;
            kill_at = 0;
        }
    }
}

void close_descriptors_from(unsigned first, unsigned last, int fallback_limit) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    const unsigned end =
        last < static_cast<unsigned>(fallback_limit) ? last + 1 : static_cast<unsigned>(fallback_limit);
    for (unsigned fd = first; fd < end; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 on except the ones in `keep` (ascending).
void close_all_but(std::span<const int> keep, int fallback_limit) {
    unsigned from = 3;
    for (int fd : keep) {
        if (fd < 3) continue;
        close_descriptors_from(from, static_cast<unsigned>(fd) - 1, fallback_limit);
        from = static_cast<unsigned>(fd) + 1;
    }
    close_descriptors_from(from, ~0U, fallback_limit);
}

void write_report(int fd, Report report) {
    ssize_t written = ::write(fd, &report, sizeof report);
    (void)written;
}

void reset_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
}

struct Launched {
    pid_t program = -1;
    pid_t keeper = -1;
    int status_fd = -1;  // the keeper writes the program's wait status here before it ends
};

// Runs on the launcher thread.
support::Result<Launched> fork_and_exec(const ChildSpec& spec) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> args;
    args.push_back(spec.program.string());
    args.insert(args.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env;
    for (std::string& entry : support::user_environment()) {
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [set_name, value] : spec.env) replaced = replaced || name == set_name;
        if (!replaced) env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : spec.env) env.push_back(name + "=" + value);
    std::vector<char*> envp = support::environment_block(env);

    rlimit files{};
    const int fd_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                             ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                             : 1 << 16;

    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return support::err(system_error(errno));
    int report[2], status[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(null_fd);
        return support::err(system_error(e));
    }
    if (::pipe2(status, O_CLOEXEC) != 0) {
        const int e = errno;
        for (int fd : {null_fd, report[0], report[1]}) ::close(fd);
        return support::err(system_error(e));
    }
    std::array<int, 3> keeper_fds{null_fd, report[1], status[1]};
    std::sort(keeper_fds.begin(), keeper_fds.end());
    const pid_t parent = ::getpid();
    const pid_t keeper = ::fork();
    if (keeper < 0) {
        const int e = errno;
        for (int fd : {null_fd, report[0], report[1], status[0], status[1]}) ::close(fd);
        return support::err(system_error(e));
    }
    if (keeper == 0) {
        // Signals are taken only through sigtimedwait in keep(); the parent-death signal must not
        // be lost, so the mask is in place before it is asked for.
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        reset_signals();
        int failure = 0;
        if (::prctl(PR_SET_PDEATHSIG, kAppGoneSignal) != 0) failure = errno;
        // The parent may have died between fork and prctl: then no signal would ever come.
        if (::getppid() != parent) ::_exit(127);
        if (!failure && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) failure = errno;
        if (failure) {
            write_report(report[1], {Report::failed, failure});
            ::_exit(127);
        }
        ::close(report[0]);
        ::close(status[0]);
        close_all_but(keeper_fds, fd_limit);
        const pid_t self = ::getpid();
        const pid_t program = ::fork();
        if (program == 0) {
            // A group of its own, so that a stop reaches what it starts without reading /proc.
            ::setpgid(0, 0);
            failure = 0;
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failure = errno;
            if (::getppid() != self) ::_exit(127);
            // Dispositions set to ignore and the blocked mask survive exec; the program gets neither.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int fd = 0; fd < 3 && !failure; ++fd)
                if (::dup2(null_fd, fd) < 0) failure = errno;
            if (!failure) {
                // The report pipe closes at exec.
                close_all_but(std::span<const int>(&report[1], 1), fd_limit);
                ::execve(argv[0], argv.data(), envp.data());
                failure = errno;
            }
            write_report(report[1], {Report::failed, failure});
            ::_exit(127);
        }
        if (program < 0) {
            write_report(report[1], {Report::failed, errno});
            ::_exit(127);
        }
        ::setpgid(program, program);  // whichever of the two comes first; the other finds it done
        write_report(report[1], {Report::started, program});
        ::close(report[1]);
        ::close(null_fd);
        keep(program, status[1]);
    }
    for (int fd : {null_fd, report[1], status[1]}) ::close(fd);
    Launched out;
    out.keeper = keeper;
    out.status_fd = status[0];
    int failure = 0;
    Report message{};
    ssize_t n;
    for (;;) {
        while ((n = ::read(report[0], &message, sizeof message)) < 0 && errno == EINTR) {}
        if (n != static_cast<ssize_t>(sizeof message)) break;  // every writer has exec'd or ended
        if (message.kind == Report::started) out.program = message.value;
        else failure = message.value;
    }
    ::close(report[0]);
    if (failure || out.program < 0) {
        int keeper_status = 0;
        while (::waitpid(keeper, &keeper_status, 0) < 0 && errno == EINTR) {}
        ::close(status[0]);
        return support::err(system_error(failure ? failure : ECHILD));
    }
    return out;
}

struct LaunchRequest {
    ChildSpec spec;
    std::shared_ptr<std::promise<support::Result<Launched>>> reply;
};

// The launcher's queue; null when its thread could not be started. A forked copy of the process
// (a test's unprivileged part) has none of its parent's threads and makes a launcher of its own.
support::Channel<LaunchRequest>* launcher() {
    static std::mutex mutex;
    static pid_t owner = 0;
    static support::Channel<LaunchRequest>* channel = nullptr;
    std::lock_guard<std::mutex> l(mutex);
    if (owner == ::getpid()) return channel;
    owner = ::getpid();
    auto* queue = new support::Channel<LaunchRequest>();  // never destroyed: the thread outlives main
    const bool started = support::spawn_guarded("child_process: launcher", [queue] {
        while (auto request = queue->receive()) request->reply->set_value(fork_and_exec(request->spec));
    });
    channel = started ? queue : nullptr;
    return channel;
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
    explicit LinuxChild(Launched launched) : launched_(launched) {}
    ~LinuxChild() override {
        if (launched_.status_fd >= 0) ::close(launched_.status_fd);
    }

    pid_t pid() const override { return launched_.program; }

    support::Result<std::optional<std::string>> exit_status() override {
        std::lock_guard<std::mutex> l(mutex_);
        if (status_) return status_;
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(launched_.keeper, &status, WNOHANG)) < 0 && errno == EINTR) {}
        if (r < 0) return support::err(system_error(errno));
        if (r == 0) return std::optional<std::string>();
        note_end(status);
        return status_;
    }

    void stop() override {
        std::lock_guard<std::mutex> l(mutex_);
        if (status_) return;
        ::kill(launched_.keeper, kStopSignal);
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(launched_.keeper, &status, 0)) < 0 && errno == EINTR) {}
        if (r == launched_.keeper) note_end(status);
        else status_ = "exit status: unknown";
    }

    PortCheck port_listener(uint16_t port) override {
        // A process of the runtime caught in its exit is gone within moments; the question is
        // asked again then, listeners and all, since what it held may still be listed.
        constexpr auto kExitWait = std::chrono::seconds(2);
        const auto give_up = std::chrono::steady_clock::now() + kExitWait;
        for (;;) {
            bool ending = false;
            PortCheck out = check_listener(port, ending);
            if (!ending) return out;
            if (std::chrono::steady_clock::now() > give_up) {
                out.failure = PortCheck::Failure::system;
                out.error = "a process of the runtime has been ending for over " +
                            std::to_string(kExitWait.count()) + " s, and while it ends its open files cannot be read";
                return out;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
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
        // The keeper holds no socket; its descendants are the runtime.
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

    // Called with mutex_ held, once the keeper has been reaped.
    void note_end(int keeper_status) {
        int program_status = 0;
        ssize_t n;
        while ((n = ::read(launched_.status_fd, &program_status, sizeof program_status)) < 0 && errno == EINTR) {}
        status_ = describe_wait_status(n == static_cast<ssize_t>(sizeof program_status) ? program_status
                                                                                         : keeper_status);
    }

    // Whether the keeper, and with it the whole runtime, has ended; it is not reaped here.
    bool ended() {
        std::lock_guard<std::mutex> l(mutex_);
        if (status_) return true;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(launched_.keeper), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno == ECHILD;
        return info.si_pid != 0;
    }

    const Launched launched_;
    std::mutex mutex_;
    std::optional<std::string> status_;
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
        auto* queue = launcher();
        if (!queue) return support::err("the launcher thread could not be started");
        auto reply = std::make_shared<std::promise<support::Result<Launched>>>();
        auto answer = reply->get_future();
        if (!queue->send(LaunchRequest{spec, reply})) return support::err("the launcher thread has ended");
        auto launched = answer.get();
        if (!launched) return support::err(launched.error());
        return std::unique_ptr<ChildProcess>(std::make_unique<LinuxChild>(*launched));
    }
};

}  // namespace

std::shared_ptr<ChildProcesses> make_linux_child_processes() { return std::make_shared<LinuxChildProcesses>(); }

}  // namespace voxtrel::platform
