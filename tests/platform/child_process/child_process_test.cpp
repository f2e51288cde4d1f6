// The Linux child-process layer with real programs: the port it reserves, what a started child
// gets (arguments, environment, descriptors), and how its end is reported.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/child_process/child_process.h"
#include "test_support/held_port.h"
#include "test_support/run_in_child.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace voxtrel::platform {
namespace {

namespace fs = std::filesystem;
using voxtrel::testing::ScopedEnv;
using voxtrel::testing::TempDir;
using voxtrel::testing::eventually;

std::unique_ptr<ChildProcess> start(ChildSpec spec) {
    auto started = child_processes().start(spec);
    EXPECT_TRUE(started.ok()) << started.error();
    return started.ok() ? std::move(*started) : nullptr;
}

std::optional<std::string> status_within(ChildProcess& child, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto status = child.exit_status();
        if (!status) return "error: " + status.error();
        if (*status) return *status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

size_t open_sockets() {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code closed_meanwhile;
        n += fs::read_symlink(entry.path(), closed_meanwhile).string().starts_with("socket:");
    }
    return n;
}

// The reservation names a port and keeps no socket: the port is the child's to bind. (Binding it
// here to prove it free would count on no other program taking it meanwhile.)
TEST(ChildProcessLayer, ReservedPortIsNamedAndNotKept) {
    const size_t before = open_sockets();
    const PortReservation reserved = child_processes().reserve_port();
    ASSERT_EQ(reserved.failure, PortReservation::Failure::none) << reserved.error;
    EXPECT_NE(reserved.port, 0);
    EXPECT_EQ(open_sockets(), before) << "the listener was closed";
}

// A python child that listens on a port of its choosing (after `before`, python statements) and
// writes the port to `port_file`.
std::unique_ptr<ChildProcess> start_listener(const fs::path& port_file, const char* family, const char* address,
                                             const std::string& before = "") {
    const std::string script = "import socket, sys, os, time\n" + before + "s = socket.socket(socket." + family +
                               ")\ns.bind(('" + address +
                               "', 0))\ns.listen()\n"
                               "open(sys.argv[1] + '.tmp', 'w').write(str(s.getsockname()[1]))\n"
                               "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\ntime.sleep(60)\n";
    return start({"/usr/bin/python3", {"-c", script, port_file.string()}, {}});
}

uint16_t port_in(const fs::path& port_file) {
    if (!eventually([&] { return fs::exists(port_file); })) return 0;
    std::ifstream in(port_file);
    int port = 0;
    in >> port;
    return static_cast<uint16_t>(port);
}

void as_root_and_as_nobody(const TempDir& dir, const std::function<void()>& body) {
    voxtrel::testing::as_root_and_as_nobody({dir.path()}, body);
}

// Who listens on a loopback port, asked for a real child that listens (over IPv4 and over
// dual-stack IPv6), for one that does not, and for ports held here; and for a child that has
// ended beside a stranger and is not yet waited for, whose descriptors only root may read.
TEST(ChildProcessLayer, PortListenerTellsTheRuntimeFromAnyOther) {
    TempDir dir;
    as_root_and_as_nobody(dir, [&] {
        struct Listener {
            const char* family;
            const char* address;
        };
        for (const Listener& l : {Listener{"AF_INET", "127.0.0.1"}, Listener{"AF_INET6", "::"}}) {
            SCOPED_TRACE(l.family);
            const fs::path port_file = dir.path() / (std::to_string(::geteuid()) + l.family + ".port");
            auto child = start_listener(port_file, l.family, l.address);
            ASSERT_TRUE(child);
            const uint16_t port = port_in(port_file);
            ASSERT_GT(port, 0);
            const PortCheck check = child->port_listener(port);
            EXPECT_TRUE(check.ok()) << check.error;
            EXPECT_EQ(check.listener, PortListener::the_process);
            child->stop();
        }

        voxtrel::testing::HeldPort listening(voxtrel::testing::HeldPort::Kind::listening);
        voxtrel::testing::HeldPort bound_only;
        ASSERT_TRUE(listening.held() && bound_only.held());
        auto sleeper = start({"/bin/sleep", {"30"}, {}});
        ASSERT_TRUE(sleeper);
        EXPECT_EQ(sleeper->port_listener(listening.port()).listener, PortListener::other_process);
        EXPECT_EQ(sleeper->port_listener(bound_only.port()).listener, PortListener::nobody);
        sleeper->stop();

        auto ended = start({"/bin/sh", {"-c", "exit 0"}, {}});
        ASSERT_TRUE(ended);
        for (;;) {  // until it has been waited for: through its end, its zombie and its keeper's
            const PortCheck check = ended->port_listener(listening.port());
            ASSERT_TRUE(check.ok()) << check.error;
            EXPECT_EQ(check.listener, PortListener::other_process);
            auto status = ended->exit_status();
            ASSERT_TRUE(status.ok()) << status.error();
            if (*status) break;
        }
        EXPECT_EQ(ended->port_listener(listening.port()).listener, PortListener::other_process) << "once ended";
        EXPECT_FALSE(listening.was_connected());
    });
}

// A live child that keeps its descriptors from other programs (not dumpable) is no stranger:
// its owner cannot tell, and says so; root can.
TEST(ChildProcessLayer, AChildWhoseFilesCannotBeReadIsNoStranger) {
    TempDir dir;
    as_root_and_as_nobody(dir, [&] {
        const fs::path port_file = dir.path() / (std::to_string(::geteuid()) + ".port");
        auto child = start_listener(port_file, "AF_INET", "127.0.0.1",
                                    "import ctypes\nctypes.CDLL(None).prctl(4, 0, 0, 0, 0)\n");  // PR_SET_DUMPABLE
        ASSERT_TRUE(child);
        const uint16_t port = port_in(port_file);
        ASSERT_GT(port, 0);
        const PortCheck check = child->port_listener(port);
        if (::geteuid() == 0) {
            EXPECT_TRUE(check.ok()) << check.error;
            EXPECT_EQ(check.listener, PortListener::the_process);
        } else {
            EXPECT_EQ(check.failure, PortCheck::Failure::unreadable);
            EXPECT_EQ(check.error, "process " + std::to_string(child->pid()) + ": Permission denied");
        }
        child->stop();
    });
}

TEST(ChildProcessLayer, ChildGetsItsArgumentsEnvironmentAndNothingElse) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);  // inheritable, as a careless library would leave it
    ScopedEnv inherited("CHILD_LAYER_INHERITED", "from the parent");
    ScopedEnv replaced("CHILD_LAYER_REPLACED", "old");
    auto child = start({"/bin/sleep", {"30"}, {{"CHILD_LAYER_REPLACED", "new"}, {"CHILD_LAYER_ADDED", "a b=c"}}});
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();

    // The start returns once the child's execve has closed the report pipe, which the kernel does
    // before the new program's arguments are in place; and sleep's dynamic loader opens (and
    // closes) its libraries for a moment after that. A descriptor the child inherited stays for
    // its whole life, so its descriptors are read until only the three standard ones are left,
    // and a leaked one fails the test when the wait runs out.
    const std::string sleep_cmdline(
        "/bin/sleep\0"
        "30\0",
        14);
    eventually([&] { return voxtrel::testing::proc_file(std::to_string(pid), "cmdline") == sleep_cmdline; });
    EXPECT_EQ(voxtrel::testing::proc_file(std::to_string(pid), "cmdline"), sleep_cmdline);
    std::map<std::string, int> env;
    const std::string environ_text = voxtrel::testing::proc_file(std::to_string(pid), "environ");
    for (size_t at = 0; at < environ_text.size();) {
        const size_t end = environ_text.find('\0', at);
        ++env[environ_text.substr(at, end - at)];
        at = end + 1;
    }
    EXPECT_EQ(env["CHILD_LAYER_INHERITED=from the parent"], 1);
    EXPECT_EQ(env["CHILD_LAYER_REPLACED=new"], 1);
    EXPECT_EQ(env["CHILD_LAYER_REPLACED=old"], 0);
    EXPECT_EQ(env["CHILD_LAYER_ADDED=a b=c"], 1);

    const std::map<std::string, std::string> standard_only{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
    std::map<std::string, std::string> fds;
    eventually([&] {
        fds.clear();
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            std::error_code closed_meanwhile;
            const fs::path target = fs::read_symlink(entry.path(), closed_meanwhile);
            fds[entry.path().filename().string()] = closed_meanwhile ? "(closed while listed)" : target.string();
        }
        return fds == standard_only;
    });
    EXPECT_EQ(fds, standard_only);

    auto running = child->exit_status();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());
    child->stop();
    EXPECT_EQ(child->exit_status().value(), std::optional<std::string>("signal: 15 (SIGTERM)"));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "reaped";
}

TEST(ChildProcessLayer, EndsAreReportedAndKept) {
    auto exits = start({"/bin/sh", {"-c", "exit 3"}, {}});
    ASSERT_TRUE(exits);
    EXPECT_EQ(status_within(*exits, std::chrono::seconds(5)), "exit status: 3");
    EXPECT_EQ(exits->exit_status().value(), std::optional<std::string>("exit status: 3")) << "kept once reaped";
    exits->stop();  // harmless now: the pid is never signalled again
    EXPECT_EQ(exits->exit_status().value(), std::optional<std::string>("exit status: 3"));

    auto terminated = start({"/bin/sleep", {"30"}, {}});
    ASSERT_TRUE(terminated);
    ::kill(terminated->pid(), SIGTERM);
    EXPECT_EQ(status_within(*terminated, std::chrono::seconds(5)), "signal: 15 (SIGTERM)");
}

TEST(ChildProcessLayer, ProgramsThatCannotStart) {
    TempDir dir;
    const fs::path plain = dir.path() / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\n";
    struct Case {
        fs::path program;
        const char* error;
    };
    const Case cases[] = {
        {dir.path() / "missing", "No such file or directory"},
        {plain, "Permission denied"},
        {"sleep", "No such file or directory"},  // never looked up in PATH
    };
    for (const auto& c : cases) {
        auto started = child_processes().start({c.program, {}, {}});
        EXPECT_EQ(started.ok() ? "started" : started.error(), c.error) << c.program;
    }
}

// The kernel's parent-death signal follows the thread that forked: a child started from a
// thread that then ends must keep running.
TEST(ChildProcessLayer, ChildOutlivesTheThreadThatStartedIt) {
    std::unique_ptr<ChildProcess> child;
    std::thread([&] { child = start({"/bin/sleep", {"30"}, {}}); }).join();
    ASSERT_TRUE(child);
    EXPECT_EQ(status_within(*child, std::chrono::milliseconds(300)), std::nullopt) << "still running";
    child->stop();
}

// ---- A runtime's keeper, and the processes a runtime leaves behind ----

pid_t parent_of(pid_t pid) {
    const std::string stat = voxtrel::testing::proc_file(std::to_string(pid), "stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos ? 0 : static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

// Living processes whose command line names `part`: the runtime's, and with `keepers` its keeper and
// the keeper's sentinel too (they are started with the program's command line after their own).
size_t processes_naming(const std::string& part, bool keepers) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
        std::string cmdline = voxtrel::testing::proc_file(pid, "cmdline");
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        const bool keeper = cmdline.substr(0, cmdline.find(' ')).ends_with("/voxtrel-runtime-keeper");
        if (cmdline.find(part) != std::string::npos && (keepers || !keeper) &&
            voxtrel::testing::process_alive(std::stoi(pid)))
            ++n;
    }
    return n;
}

// A folder with a copy of sleep in it, so that every process of a runtime names the folder.
struct RuntimeFolder {
    TempDir dir;
    fs::path sleeper = dir.path() / "sleeper";
    RuntimeFolder() {
        fs::copy_file("/bin/sleep", sleeper);
        fs::permissions(sleeper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    }
    size_t running() const { return processes_naming(dir.str(), false); }  // of the runtime itself
    size_t left() const { return processes_naming(dir.str(), true); }      // the keeper's included
};

// Five processes: the program, a child, a daemon that left the session (setsid), and a shell with
// a child of its own.
ChildSpec spread_out_runtime(const RuntimeFolder& f) {
    const std::string s = f.sleeper.string();
    return {"/bin/sh",
            {"-c", s + " 301 & (/usr/bin/setsid " + s + " 302 &); /bin/sh -c '" + s + " 303 & wait' " + f.dir.str() +
                       " & exec " + s + " 300"},
            {}};
}

// The keeper is a program of its own, not a copy of the app.
TEST(ChildProcessLayer, TheKeeperIsAProgramOfItsOwn) {
    auto child = start({"/bin/sleep", {"30"}, {}});
    ASSERT_TRUE(child);
    const pid_t keeper = parent_of(child->pid());
    ASSERT_GT(keeper, 1);
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(keeper) + "/exe");
    EXPECT_EQ(exe.filename(), "voxtrel-runtime-keeper");
    EXPECT_NE(exe, fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(parent_of(keeper), ::getpid());
    child->stop();
}

// Whatever happens to the keeper, nothing of its runtime is left: killed, it is noticed without a
// word from the app; stopped, a stop still ends within its bound.
TEST(ChildProcessLayer, AKilledOrStoppedKeeperLeavesNothingOfItsRuntime) {
    RuntimeFolder f;
    struct Case {
        const char* name;
        int signal;
        bool then_stop;       // the app stops the runtime (else nothing is asked of the layer)
        bool stopped_again;   // the keeper is stopped again and again while the app stops it
        bool sentinel_too;    // the keeper's sentinel gets the signal first
    };
    const Case cases[] = {{"killed keeper", SIGKILL, false, false, false},
                          {"stopped keeper", SIGSTOP, true, false, false},
                          {"killed keeper, then a stop", SIGKILL, true, false, false},
                          {"a keeper stopped again and again", SIGSTOP, true, true, false},
                          {"keeper and sentinel killed, then a stop", SIGKILL, true, false, true}};
    as_root_and_as_nobody(f.dir, [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto child = start(spread_out_runtime(f));
            ASSERT_TRUE(child);
            ASSERT_TRUE(eventually([&] { return f.running() == 5; })) << f.running() << " processes";
            const pid_t keeper = parent_of(child->pid());
            // Signalled through a pidfd: its pid may name another process once it is waited for.
            const int keeper_fd = static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0));
            ASSERT_GE(keeper_fd, 0) << std::strerror(errno);
            if (c.sentinel_too) {
                std::ifstream children("/proc/" + std::to_string(keeper) + "/task/" + std::to_string(keeper) +
                                       "/children");
                pid_t sentinel = 0;
                for (pid_t p; children >> p;)
                    if (voxtrel::testing::proc_file(std::to_string(p), "cmdline").find("voxtrel-runtime-keeper") !=
                        std::string::npos)
                        sentinel = p;
                ASSERT_GT(sentinel, 0);
                ASSERT_EQ(::kill(sentinel, c.signal), 0);  // unreaped: its parent, the keeper, lives
            }
            ASSERT_EQ(::syscall(SYS_pidfd_send_signal, keeper_fd, c.signal, nullptr, 0), 0);
            if (c.then_stop) {
                std::atomic<bool> returned{false};
                const auto started = std::chrono::steady_clock::now();
                std::thread stopping([&] {
                    child->stop();
                    returned = true;
                });
                while (c.stopped_again && !returned &&
                       ::syscall(SYS_pidfd_send_signal, keeper_fd, SIGSTOP, nullptr, 0) == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                EXPECT_TRUE(eventually([&] { return returned.load(); })) << "the stop has not returned";
                stopping.join();
                std::printf("| %s | %s | stop took %.2f s |\n", c.name, ::geteuid() == 0 ? "root" : "unprivileged",
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            }
            ::close(keeper_fd);
            EXPECT_TRUE(eventually([&] { return f.left() == 0; })) << f.left() << " processes left";
            auto status = child->exit_status();
            ASSERT_TRUE(status.ok()) << status.error();
            EXPECT_TRUE(status->has_value());
            child->stop();
        }
    });
}

// The app killed while its runtime's keeper is stopped: the keeper never sees it, its sentinel does.
TEST(ChildProcessLayer, AStoppedKeeperAndAKilledAppLeaveNothing) {
    RuntimeFolder f;
    for (const bool as_nobody : {false, true}) {
        if (as_nobody && ::geteuid() != 0) continue;
        SCOPED_TRACE(as_nobody ? "as nobody" : "as this user");
        if (as_nobody) {
            ASSERT_EQ(voxtrel::testing::give_to_nobody(f.dir.path()), "");
        }
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        std::fflush(stdout);
        const pid_t app = ::fork();
        if (app == 0) {
            ::close(report[0]);
            if (as_nobody && !voxtrel::testing::become_nobody().empty()) ::_exit(2);
            auto started = child_processes().start(spread_out_runtime(f));
            if (!started) ::_exit(3);
            const pid_t keeper = parent_of((*started)->pid());
            ssize_t written = ::write(report[1], &keeper, sizeof keeper);
            (void)written;
            for (;;) ::pause();
        }
        ::close(report[1]);
        pid_t keeper = 0;
        ASSERT_EQ(::read(report[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
        ::close(report[0]);
        ASSERT_TRUE(eventually([&] { return f.running() == 5; })) << f.running() << " processes";
        ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
        ::kill(app, SIGKILL);
        int status = 0;
        ::waitpid(app, &status, 0);
        EXPECT_TRUE(eventually([&] { return f.left() == 0 && !voxtrel::testing::process_alive(keeper); }))
            << f.left() << " processes left";
    }
}

// A stop sends SIGTERM once to each process (and SIGCONT with it, so that a stopped one takes it),
// and SIGKILL to what is still there when the grace ends.
TEST(ChildProcessLayer, AStopSignalsEachProcessOnceAndKillsWhatStays) {
    TempDir dir;
    as_root_and_as_nobody(dir, [&] {
        const fs::path record = dir.path() / (std::to_string(::geteuid()) + ".terms");
        const std::string script =
            "import os, signal, sys, time\n"
            "signal.signal(signal.SIGTERM, lambda *_: open(sys.argv[1], 'a').write(str(os.getpid()) + '\\n'))\n"
            "worker = os.fork()\n"
            "name = sys.argv[1] + ('.worker' if worker == 0 else '.program')\n"
            "open(name + '.tmp', 'w').write(str(os.getpid()))\n"
            "os.rename(name + '.tmp', name)\n"
            "while True: time.sleep(0.01)\n";
        auto child = start({"/usr/bin/python3", {"-c", script, record.string()}, {}});
        ASSERT_TRUE(child);
        ASSERT_TRUE(eventually([&] { return fs::exists(record.string() + ".worker") && fs::exists(record.string() + ".program"); }));
        std::ifstream worker_file(record.string() + ".worker");
        pid_t worker = 0;
        worker_file >> worker;
        ASSERT_GT(worker, 0);
        ASSERT_EQ(::kill(worker, SIGSTOP), 0);  // a stopped process takes SIGTERM only once continued
        child->stop();
        EXPECT_EQ(child->exit_status().value(), std::optional<std::string>("signal: 9 (SIGKILL)"));
        EXPECT_FALSE(voxtrel::testing::process_alive(worker));
        std::ifstream in(record);
        std::multiset<std::string> terms;
        for (std::string line; std::getline(in, line);) terms.insert(line);
        EXPECT_EQ(terms, (std::multiset<std::string>{std::to_string(child->pid()), std::to_string(worker)}));
    });
}

// The runtime's end is seen when its program has ended and nothing of it listens on its port any
// more, whatever it left behind; a program that exits 0 while its daemon starts has not ended; and
// a program may leave the runtime's session (setsid) and is still stopped with the rest.
TEST(ChildProcessLayer, TheRuntimesEndIsSeenWhateverItLeavesBehind) {
    RuntimeFolder f;
    const std::string listener =
        "import socket, sys, os, time\n"
        "if len(sys.argv) > 2: os.setsid()\n"
        "s = socket.socket(socket.AF_INET)\ns.bind(('127.0.0.1', 0))\ns.listen()\n"
        "open(sys.argv[1] + '.tmp', 'w').write(str(s.getsockname()[1]))\n"
        "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\ntime.sleep(60)\n";
    struct Case {
        const char* name;
        std::string command;          // sh -c; $1 is the listener script, $2 the port file
        bool listens;                 // a listener of the runtime comes up
        bool program_killed;          // then the program is killed
        const char* status;           // the end seen, or none: the test stops it
    };
    const std::string helper = f.sleeper.string() + " 1000 & ";
    const Case cases[] = {
        {"a server that crashes beside a lingering helper", helper + "exec /usr/bin/python3 -c \"$1\" \"$2\"", true,
         true, "signal: 9 (SIGKILL)"},
        {"a program that exits 3 and leaves a child", helper + "exit 3", false, false, "exit status: 3"},
        {"a program that exits 0 while its daemon starts",
         "(/usr/bin/setsid " + f.sleeper.string() + " 0.3; exec /usr/bin/python3 -c \"$1\" \"$2\") & exit 0", true, false,
         nullptr},
        {"a program that calls setsid() itself", "exec /usr/bin/python3 -c \"$1\" \"$2\" setsid", true, false, nullptr},
    };
    as_root_and_as_nobody(f.dir, [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const fs::path port_file = f.dir.path() / (std::to_string(::geteuid()) + ".port");
            fs::remove(port_file);
            auto child = start({"/bin/sh", {"-c", c.command, f.dir.str(), listener, port_file.string()}, {}});
            ASSERT_TRUE(child);
            uint16_t port = child_processes().reserve_port().port;
            if (c.listens) {
                // Until its listener is up, the runtime has not ended, whatever its program did.
                ASSERT_TRUE(eventually([&] {
                    EXPECT_EQ(child->exit_status().value(), std::nullopt);
                    return fs::exists(port_file);
                }));
                port = port_in(port_file);
                EXPECT_TRUE(eventually([&] { return child->port_listener(port).listener == PortListener::the_process; }));
                EXPECT_EQ(child->exit_status().value(), std::nullopt);
            }
            if (c.program_killed) ::kill(child->pid(), SIGKILL);
            if (c.status) {
                std::optional<std::string> status;
                EXPECT_TRUE(eventually(
                    [&] {
                        (void)child->port_listener(port);
                        status = child->exit_status().value();
                        return status.has_value();
                    },
                    std::chrono::seconds(10)))
                    << "the end is seen at once, not after a ready limit";
                EXPECT_EQ(status, std::optional<std::string>(c.status));
                EXPECT_EQ(f.left(), 0u) << "what it left behind was stopped";
            } else {
                child->stop();
                EXPECT_EQ(f.left(), 0u);
            }
        }
    });
}

}  // namespace
}  // namespace voxtrel::platform
