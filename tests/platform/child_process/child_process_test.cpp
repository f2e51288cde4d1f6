// The Linux child-process layer with real programs: the port it reserves, what a started child
// gets (arguments, environment, descriptors), and how its end is reported.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// Runs `body` as the user nobody as well when the suite runs as root, in `dir` made theirs.
void as_root_and_as_nobody(const TempDir& dir, const std::function<void()>& body) {
    {
        SCOPED_TRACE("as " + std::to_string(::geteuid()));
        body();
    }
    if (::geteuid() != 0) return;
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    EXPECT_EQ(voxtrel::testing::run_as_nobody([&] {
                  SCOPED_TRACE("as nobody");
                  body();
              }),
              "passed");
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

}  // namespace
}  // namespace voxtrel::platform
