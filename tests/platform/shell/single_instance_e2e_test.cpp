// The real binary started a second time on the headless desktop, each on a session bus of its
// own: it hands its link to a running instance that answers (also with GTK's own options in its
// command line, and with a link made to forge a log line); it says so and ends, without any start-up
// work, when that instance is stopped or its main thread is held; it names another program that
// holds the application's name; and a start on a bus that cannot be reached or never answers
// runs without it, its page up, instead of aborting or hanging, also when the start's question
// about the bus is stopped or killed.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support/app_process.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace voxtrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string script_path(const char* name) { return std::string(VOXTREL_SHELL_TEST_DIR) + "/" + name; }

struct Ended {
    std::optional<int> status;
    std::string log;
};

// A second start with its own data folder: one that did any start-up work would make it.
Ended second_start(std::vector<std::string> args, std::map<std::string, std::string> env, const TempDir& dir) {
    env["VOXTREL_DATA_DIR"] = dir.str() + "/second-data";
    args.insert(args.begin(), VOXTREL_BINARY);
    AppProcess second(args, env);
    Ended ended;
    ended.status = second.wait_exit(30s);  // patience for a busy machine; it ends within seconds
    ended.log = second.stderr_text();
    return ended;
}

bool any_line_starts_with(const std::string& log, const std::string& prefix) {
    size_t at = 0;
    while (at < log.size()) {
        if (log.compare(at, prefix.size(), prefix) == 0) return true;
        at = log.find('\n', at);
        if (at == std::string::npos) break;
        ++at;
    }
    return false;
}

// Holds only the main thread of `pid`: the process's other threads (its bus thread among them)
// go on, as in an instance whose main thread is busy loading a model.
class HeldMainThread {
public:
    explicit HeldMainThread(pid_t pid) : pid_(pid) {
        held_ = ptrace(PTRACE_SEIZE, pid_, nullptr, nullptr) == 0 && ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) == 0;
        int status = 0;
        held_ = held_ && waitpid(pid_, &status, __WALL) == pid_;
    }
    ~HeldMainThread() { release(); }
    bool held() const { return held_; }
    void release() {
        if (held_) ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
        held_ = false;
    }

private:
    pid_t pid_;
    bool held_ = false;
};

// The first child process of `parent` found in /proc; 0 when it has none.
pid_t child_of(pid_t parent) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = proc_file(pid, "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) return std::stoi(pid);
    }
    return 0;
}

TEST(SingleInstance, ASecondStartHandsOverOrSaysWhyTheRunningInstanceDoesNotAnswer) {
    if (!desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    const auto env = app_test_env(dir, bus, script_path("e2e_ready.js"));
    AppProcess first({VOXTREL_BINARY}, env);
    ASSERT_TRUE(first.wait_for_stderr("FRONTEND: e2e: page ready", 60s)) << first.stderr_text();

    // GTK's own options before the link are GTK's; the link goes over.
    const char* display = std::getenv("DISPLAY");
    Ended ended = second_start({"--display", display, "voxtrel://open?from=gtk-option"}, env, dir);
    EXPECT_EQ(ended.status, 0) << ended.log;
    EXPECT_FALSE(contains(ended.log, "voxtrel: ")) << ended.log;
    EXPECT_TRUE(first.wait_for_stderr("shell: deep link \"voxtrel://open?from=gtk-option\"", 10s))
        << first.stderr_text();

    // A link cannot forge a line of the running instance's log.
    ended = second_start({"voxtrel://open?x=a\n[1797520000] formatter: resident model ready FORGED"}, env, dir);
    EXPECT_EQ(ended.status, 0) << ended.log;
    EXPECT_TRUE(first.wait_for_stderr(
        "shell: deep link \"voxtrel://open?x=a\\n[1797520000] formatter: resident model ready FORGED\"", 10s))
        << first.stderr_text();
    EXPECT_FALSE(any_line_starts_with(first.stderr_text(), "[1797520000]")) << first.stderr_text();

    // An instance that does not answer: the second start says why and what to do, and ends; its
    // link reaches the instance once that answers again.
    const std::string pid = std::to_string(first.pid());
    std::unique_ptr<HeldMainThread> held;
    struct Case {
        const char* name;
        std::function<void()> hold, release;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {"main thread busy",
         [&] {
             held = std::make_unique<HeldMainThread>(first.pid());
             ASSERT_TRUE(held->held()) << "cannot hold the main thread: " << std::strerror(errno);
         },
         [&] { held->release(); },
         {"voxtrel: Voxtrel is already running (process " + pid + ") but is busy",
          "it opens the link once it is free"}},
        {"stopped",
         [&] { kill(first.pid(), SIGSTOP); },
         [&] { kill(first.pid(), SIGCONT); },
         {"voxtrel: Voxtrel is already running (process " + pid + ") but does not answer; it is stopped",
          "`kill -CONT " + pid + "`", "`kill " + pid + "`"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.hold();
        const std::string link = std::string("voxtrel://open?while=") + (c.name[0] == 'm' ? "busy" : "stopped");
        ended = second_start({link}, env, dir);
        c.release();
        EXPECT_EQ(ended.status, 1) << ended.log;
        for (const std::string& text : c.says) EXPECT_TRUE(contains(ended.log, text)) << ended.log;
        // One line, and no start-up work: no renderer check, no engine, no data folder.
        EXPECT_EQ(count(ended.log, "voxtrel: "), 1u) << ended.log;
        for (const char* work : {"webview: ", "whisper: ", "model_manager: ", "shell: "})
            EXPECT_FALSE(contains(ended.log, work)) << ended.log;
        EXPECT_TRUE(first.wait_for_stderr("shell: deep link \"" + link + "\"", 20s)) << first.stderr_text();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "second-data"));

    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait_exit(20s), 0) << first.stderr_text();
}

TEST(SingleInstance, AnotherProgramHoldingTheNameIsNamedAndTheStartEnds) {
    if (!desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    // This test's own process takes the name.
    GError* error = nullptr;
    GDBusConnection* holder = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(holder, nullptr) << (error ? error->message : "");
    GVariant* reply = g_dbus_connection_call_sync(holder, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "com.voxtrel", 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    ASSERT_NE(reply, nullptr) << (error ? error->message : "");
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    ASSERT_EQ(answer, 1u);  // the primary owner

    const Ended ended = second_start({"voxtrel://open?from=e2e"}, app_test_env(dir, bus, ""), dir);
    EXPECT_EQ(ended.status, 1) << ended.log;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_TRUE(contains(ended.log, "voxtrel: another program owns the session bus name com.voxtrel (process " +
                                        std::to_string(getpid()) + ", \"" + self + "\"), so Voxtrel cannot start"))
        << ended.log;
    EXPECT_FALSE(fs::exists(dir.path() / "second-data"));
    g_object_unref(holder);
}

TEST(SingleInstance, AStartOnASessionBusThatCannotBeUsedRunsWithoutIt) {
    if (!desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    TempDir dir;
    PrivateBus unused;  // app_test_env's bus, replaced below
    // A socket that takes connections and never answers them.
    const std::string silent_path = dir.str() + "/silent-bus";
    const int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(silent_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, silent_path.c_str());
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 64), 0);

    // The question runs in a child of the start; stopped or killed, it holds the start up no longer
    // than its limit. `signal` goes to that child as soon as it is there (0: none).
    struct Case {
        const char* name;
        std::string bus;
        int signal;
        const char* says;
    };
    const std::string silent_bus = "unix:path=" + silent_path;
    const Case cases[] = {
        {"unreachable", "unix:path=" + dir.str() + "/no-such-bus", 0, "cannot be reached (Could not connect: "},
        {"silent", silent_bus, 0, "does not answer (it gave no answer within 2.5 s)"},
        {"question stopped", silent_bus, SIGSTOP, "does not answer (the question failed: the check gave no answer"},
        {"question killed", silent_bus, SIGKILL, "does not answer (the question failed: the check crashed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        auto env = app_test_env(data, unused, script_path("e2e_ready.js"));
        env["DBUS_SESSION_BUS_ADDRESS"] = c.bus;
        AppProcess app({VOXTREL_BINARY}, env);
        if (c.signal) {
            pid_t question = 0;
            ASSERT_TRUE(eventually([&] { return (question = child_of(app.pid())) > 0; }, 10s));
            kill(question, c.signal);
        }
        EXPECT_TRUE(app.wait_for_stderr("FRONTEND: e2e: page ready", 60s)) << app.stderr_text();
        const std::string log = app.stderr_text();
        EXPECT_EQ(app.count_stderr("shell: the session bus at \"" + c.bus + "\" " + c.says), 1u) << log;
        EXPECT_EQ(app.count_stderr("running without it"), 1u) << log;
        EXPECT_FALSE(contains(log, "dbus-proxy")) << log;
        kill(app.pid(), SIGTERM);
        EXPECT_EQ(app.wait_exit(20s), 0) << app.stderr_text();
    }
    close(silent);
}

}  // namespace
}  // namespace voxtrel::testing
