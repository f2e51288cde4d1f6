// Children are forked by one launcher thread that lives as long as the process: the kernel's
// parent-death signal follows the thread that forked, not the process, so a child forked on a
// pool worker would be killed when that worker idles out. Between fork and exec only
// async-signal-safe calls are made (the app has many threads; any of them may hold a lock).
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
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>

#include "platform/child_process/child_process.h"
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

class LinuxChild final : public ChildProcess {
public:
    explicit LinuxChild(pid_t pid) : pid_(pid) {}

    pid_t pid() const override { return pid_; }

    support::Result<std::optional<std::string>> exit_status() override {
        std::lock_guard<std::mutex> l(mutex_);
        if (status_) return status_;
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {}
        if (r < 0) return support::err(system_error(errno));
        if (r == 0) return std::optional<std::string>();
        status_ = describe_wait_status(status);
        return status_;
    }

    void kill_and_wait() override {
        std::lock_guard<std::mutex> l(mutex_);
        if (status_) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {}
        status_ = r == pid_ ? describe_wait_status(status) : "exit status: unknown";
    }

private:
    const pid_t pid_;
    std::mutex mutex_;
    std::optional<std::string> status_;
};

void close_descriptors_from(unsigned first, unsigned last, int fallback_limit) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    const unsigned end =
        last < static_cast<unsigned>(fallback_limit) ? last + 1 : static_cast<unsigned>(fallback_limit);
    for (unsigned fd = first; fd < end; ++fd) ::close(static_cast<int>(fd));
}

// Runs on the launcher thread.
support::Result<pid_t> fork_and_exec(const ChildSpec& spec) {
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
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(null_fd);
        return support::err(system_error(e));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        ::close(null_fd);
        ::close(report[0]);
        ::close(report[1]);
        return support::err(system_error(e));
    }
    if (pid == 0) {
        int failure = 0;
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failure = errno;
        // The parent may have died between fork and prctl: then no signal would ever come.
        if (::getppid() != parent) ::_exit(127);
        // Dispositions set to ignore and the blocked mask survive exec; the child gets neither.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        if (!failure) {
            for (int fd = 0; fd < 3 && !failure; ++fd)
                if (::dup2(null_fd, fd) < 0) failure = errno;
        }
        if (!failure) {
            // Descriptors other threads opened without O_CLOEXEC; the report pipe closes at exec.
            const unsigned keep = static_cast<unsigned>(report[1]);
            close_descriptors_from(3, keep - 1, fd_limit);
            close_descriptors_from(keep + 1, ~0U, fd_limit);
            ::execve(argv[0], argv.data(), envp.data());
            failure = errno;
        }
        ssize_t written = ::write(report[1], &failure, sizeof failure);
        (void)written;
        ::_exit(127);
    }
    ::close(null_fd);
    ::close(report[1]);
    int failure = 0;
    ssize_t n;
    while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {}
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return support::err(system_error(failure));
    }
    return pid;
}

struct LaunchRequest {
    ChildSpec spec;
    std::shared_ptr<std::promise<support::Result<pid_t>>> reply;
};

// The launcher's queue; null when its thread could not be started.
support::Channel<LaunchRequest>* launcher() {
    static support::Channel<LaunchRequest>* channel = [] {
        auto* queue = new support::Channel<LaunchRequest>();  // never destroyed: the thread outlives main
        const bool started = support::spawn_guarded("child_process: launcher", [queue] {
            while (auto request = queue->receive()) request->reply->set_value(fork_and_exec(request->spec));
        });
        return started ? queue : nullptr;
    }();
    return channel;
}

// The socket inodes of the listeners that a connection to 127.0.0.1:<port> could reach: bound to
// 127.0.0.1 or to every address, over IPv4 or (v4-mapped or dual-stack) IPv6. The kernel prints
// each address word as its in-memory value in hex, so the words are compared as such.
support::Result<std::set<unsigned long>> loopback_listeners(uint16_t port) {
    constexpr const char* kListen = "0A";
    in6_addr mapped{};
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped);
    const uint32_t loopback4 = htonl(INADDR_LOOPBACK);
    std::set<unsigned long> inodes;
    for (const bool v6 : {false, true}) {
        std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        if (!table) {
            if (v6) continue;  // a kernel without IPv6
            return support::err("cannot read /proc/net/tcp");
        }
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            char local[64] = {}, state[8] = {};
            unsigned local_port = 0;
            unsigned long inode = 0;
            // sl local:port remote:port st tx:rx tr:when retrnsmt uid timeout inode
            if (std::sscanf(line.c_str(), " %*s %63[0-9A-Fa-f]:%x %*s %7s %*s %*s %*s %*s %*s %lu", local,
                            &local_port, state, &inode) != 4)
                continue;
            if (local_port != port || std::strcmp(state, kListen) != 0) continue;
            const std::string_view address(local);
            bool reachable = false;
            if (!v6 && address.size() == 8) {
                const auto word = static_cast<uint32_t>(std::stoul(std::string(address), nullptr, 16));
                reachable = word == 0 || word == loopback4;
            } else if (v6 && address.size() == 32) {
                uint32_t words[4];
                for (int i = 0; i < 4; ++i)
                    words[i] = static_cast<uint32_t>(std::stoul(std::string(address.substr(i * 8, 8)), nullptr, 16));
                const bool any = (words[0] | words[1] | words[2] | words[3]) == 0;
                reachable = any || std::memcmp(words, &mapped, sizeof words) == 0;
            }
            if (reachable) inodes.insert(inode);
        }
    }
    return inodes;
}

// Whether the process has ended but is not yet reaped (state Z or X in /proc/PID/stat).
bool ended_unreaped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');  // the name in parentheses may hold anything
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return false;
    const char state = text[name_end + 2];
    return state == 'Z' || state == 'X';
}

// The socket inodes among the process's open descriptors; none once it has ended.
support::Result<std::set<unsigned long>> socket_inodes_of(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::set<unsigned long> inodes;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        if (errno == ENOENT) return inodes;
        // An ended child's descriptor folder belongs to root until it is reaped: only root may
        // look into it, and there is nothing in it.
        if (errno == EACCES && ended_unreaped(pid)) return inodes;
        return support::err(system_error(errno));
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
    return inodes;
}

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
        auto reply = std::make_shared<std::promise<support::Result<pid_t>>>();
        auto answer = reply->get_future();
        if (!queue->send(LaunchRequest{spec, reply})) return support::err("the launcher thread has ended");
        auto pid = answer.get();
        if (!pid) return support::err(pid.error());
        return std::unique_ptr<ChildProcess>(std::make_unique<LinuxChild>(*pid));
    }

    support::Result<PortListener> port_listener(pid_t pid, uint16_t port) override {
        auto listeners = loopback_listeners(port);
        if (!listeners) return support::err(listeners.error());
        if (listeners->empty()) return PortListener::nobody;
        auto own = socket_inodes_of(pid);
        if (!own) return support::err(own.error());
        for (unsigned long inode : *listeners)
            if (!own->contains(inode)) return PortListener::other_process;
        return PortListener::the_process;
    }
};

}  // namespace

std::shared_ptr<ChildProcesses> make_linux_child_processes() { return std::make_shared<LinuxChildProcesses>(); }

}  // namespace voxtrel::platform
