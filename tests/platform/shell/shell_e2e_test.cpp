// The real binary under the headless desktop: one line on standard output, the page from the
// app's own scheme, commands and events both ways, a second window at run time, close = hide,
// a second start handing over a voxtrel:// link, relaunch and exit, crafted page messages.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <regex>
#include <thread>

#include "test_support/app_process.h"
#include "test_support/spawn.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace voxtrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::map<std::string, std::string> app_env(const TempDir& dir, const std::string& script, const PrivateBus& bus) {
    return app_test_env(dir, bus, script);
}

std::string script_path(const char* name) { return std::string(VOXTREL_SHELL_TEST_DIR) + "/" + name; }

// The X side of a window: mapped state, depth, EWMH properties, input shape.
class XClient {
public:
    XClient() : d_(XOpenDisplay(nullptr)) {}
    ~XClient() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }

    bool mapped(Window w) {
        XWindowAttributes a{};
        return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
    }
    int depth(Window w) {
        XWindowAttributes a{};
        return XGetWindowAttributes(d_, w, &a) ? a.depth : 0;
    }
    std::vector<std::string> atoms(Window w, const char* property) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<std::string> names;
        if (XGetWindowProperty(d_, w, XInternAtom(d_, property, False), 0, 64, False, XA_ATOM, &type, &format, &count,
                               &after, &data) == Success &&
            data) {
            auto* list = reinterpret_cast<Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(d_, list[i]);
                names.emplace_back(name);
                XFree(name);
            }
            XFree(data);
        }
        return names;
    }
    int input_rectangles(Window w) {
        int count = -1, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(d_, w, ShapeInput, &count, &ordering);
        if (rects) XFree(rects);
        return count;
    }
    // Where `w` stands among the root window's children, bottom first; -1 when it is not one.
    int stacking_position(Window w) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        int position = -1;
        if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i)
                if (children[i] == w) position = static_cast<int>(i);
            if (children) XFree(children);
        }
        return position;
    }
    // What a window manager sends when the user clicks the title bar's close button.
    void request_close(Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, w, False, NoEventMask, &e);
        XFlush(d_);
    }
    bool wait_mapped(Window w, bool want) {
        for (int i = 0; i < 200; ++i) {
            if (mapped(w) == want) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

private:
    Display* d_;
};

// The process names among all descendants of `root`.
std::map<int, std::string> descendants(int root) {
    std::map<int, int> parent;
    std::map<int, std::string> name;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string text = voxtrel::testing::proc_file(pid, "stat");
        size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        parent[std::stoi(pid)] = ppid;
        name[std::stoi(pid)] = text.substr(open + 1, close - open - 1);
    }
    std::map<int, std::string> found;
    for (const auto& [pid, comm] : name) {
        for (int p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == root) {
                found[pid] = comm;
                break;
            }
    }
    return found;
}

std::vector<std::string> descendant_names(int root) {
    std::vector<std::string> names;
    for (const auto& [pid, comm] : descendants(root)) names.push_back(comm);
    return names;
}

// The names of the threads of every descendant process called `comm`.
std::vector<std::string> thread_names(int root, const std::string& comm) {
    std::vector<std::string> names;
    for (const auto& [pid, name] : descendants(root)) {
        if (name != comm) continue;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream in(task.path() / "comm");
            std::string thread;
            if (std::getline(in, thread)) names.push_back(thread);
        }
    }
    return names;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(ShellEndToEnd, PageCommandsEventsWindowsCloseHideDeepLinkAndExit) {
    if (!desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    auto env = app_env(dir, script_path("e2e_windows.js"), bus);
    AppProcess app({VOXTREL_BINARY}, env);

    // The page reports each step through frontend_log: a round trip from the page every time.
    ASSERT_TRUE(app.wait_for_stderr("e2e: done", 60s)) << app.stderr_text();
    const std::string log = app.stderr_text();
    EXPECT_EQ(app.count_stderr("FRONTEND: e2e: main loaded app://localhost/index.html"), 1u) << log;
    EXPECT_TRUE(testing::contains(log, "e2e: main rendered=true")) << log;
    EXPECT_TRUE(testing::contains(log, "e2e: version=0.1.0")) << log;
    EXPECT_TRUE(testing::contains(log, "e2e: unknown command rejected: Command no_such_command not found")) << log;
    EXPECT_TRUE(testing::contains(log, "e2e: inline script ran=false violated=script-src")) << log;
    // The second window loads the pill view from the same origin and shares local storage.
    EXPECT_TRUE(testing::contains(log, "e2e: pill loaded app://localhost/index.html?view=pill")) << log;
    EXPECT_TRUE(testing::contains(log, "e2e: pill shares storage=true")) << log;
    // Xvfb's GL is Mesa's on the CPU, and the start-up log says so; the page's process lives on.
    EXPECT_TRUE(std::regex_search(
        log, std::regex("webview: drawing for GL on the CPU [^:]*: GL renderer \"[^\"]*(llvmpipe|softpipe)")))
        << log;
    EXPECT_FALSE(testing::contains(log, "ended (reason")) << log;
    // Both windows are served by one web process (the comm name is cut to 15 characters).
    auto names = descendant_names(app.pid());
    EXPECT_EQ(std::count(names.begin(), names.end(), "WebKitWebProces"), 1) << ::testing::PrintToString(names);
    // It has drawn both pages by now, and Mesa drew them in WebKit's own threads: it started
    // none of its rasteriser threads ("llvmpipe-N") beside them.
    auto threads = thread_names(app.pid(), "WebKitWebProces");
    EXPECT_TRUE(contains(threads, "WebKitWebProces")) << ::testing::PrintToString(threads);
    EXPECT_EQ(
        std::count_if(threads.begin(), threads.end(), [](const std::string& t) { return t.rfind("llvmpipe", 0) == 0; }),
        0)
        << ::testing::PrintToString(threads);
    // emit reaches both windows, emit_to only its window.
    EXPECT_TRUE(testing::contains(log, "e2e: main got recording-started {\"n\":1}")) << log;
    EXPECT_TRUE(testing::contains(log, "e2e: pill got recording-started {\"n\":1}")) << log;
    EXPECT_TRUE(testing::contains(log, "e2e: pill got dictation-complete \"only pill\"")) << log;
    EXPECT_FALSE(testing::contains(log, "e2e: main got dictation-complete")) << log;
    // Closing hides; showing brings back the same page.
    EXPECT_TRUE(testing::contains(log, "e2e: main visible after close=false exists=true")) << log;
    EXPECT_TRUE(testing::contains(log, "e2e: main visible after show=true same page=true")) << log;
    // A hidden view runs none of its animations; shown again they all go on.
    EXPECT_TRUE(
        std::regex_search(log, std::regex("e2e: main closed visibility=hidden marked=true running=0 paused=[1-9]")))
        << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex("e2e: main shown visibility=visible marked=false running=[1-9]\\d* paused=0")))
        << log;
    EXPECT_TRUE(testing::contains(log, "e2e: pill got recording-started {\"n\":2}")) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("e2e: pill visibility=hidden marked=true running=0 paused=[1-9]")))
        << log;
    EXPECT_TRUE(
        std::regex_search(log, std::regex("e2e: pill visibility=visible marked=false running=[1-9]\\d* paused=0")))
        << log;

    EXPECT_TRUE(testing::contains(log, "shell: refused navigation to https://example.com/elsewhere")) << log;
    EXPECT_TRUE(testing::contains(log, "e2e: after navigation away href=app://localhost/index.html same page=true"))
        << log;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("e2e: handles main=(\\d+) pill=(\\d+)"))) << log;
    Window main_window = std::stoul(m[1]), pill_window = std::stoul(m[2]);
    ASSERT_NE(main_window, 0u);
    ASSERT_NE(pill_window, 0u);

    XClient x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x.wait_mapped(main_window, true));
    // The indicator window's options, as the X server sees them.
    EXPECT_EQ(x.depth(pill_window), 32);
    EXPECT_TRUE(contains(x.atoms(pill_window, "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(contains(x.atoms(pill_window, "_NET_WM_STATE"), "_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_TRUE(contains(x.atoms(pill_window, "_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_NOTIFICATION"));
    EXPECT_EQ(x.input_rectangles(pill_window), 0);  // clicks pass through
    EXPECT_GT(x.input_rectangles(main_window), 0);
    // Without a window manager the pill stays above a window shown after it.
    EXPECT_GT(x.stacking_position(pill_window), x.stacking_position(main_window));
    EXPECT_GE(x.stacking_position(main_window), 0);

    const std::string shot = screenshot_path("shell-main-window.png");
    std::this_thread::sleep_for(500ms);  // let the page paint after the show
    EXPECT_EQ(std::system(("import -window root '" + shot + "'").c_str()), 0);
    EXPECT_TRUE(fs::exists(shot));

    // A close request from the window manager hides the window; the process keeps running.
    x.request_close(main_window);
    EXPECT_TRUE(x.wait_mapped(main_window, false));
    EXPECT_FALSE(app.wait_exit(300ms));

    // A second start hands its link to the running instance and ends; the link brings "main" back.
    {
        AppProcess second({VOXTREL_BINARY, "voxtrel://open?from=e2e"}, env);
        EXPECT_EQ(second.wait_exit(20s), 0);
        EXPECT_TRUE(second.stdout_lines().empty());
        // The start's own work is the running instance's: no renderer check, no whisper CPU code.
        const std::string second_log = second.stderr_text();
        EXPECT_FALSE(testing::contains(second_log, "webview: ")) << second_log;
        EXPECT_FALSE(testing::contains(second_log, "whisper: ")) << second_log;
    }
    EXPECT_TRUE(app.wait_for_stderr("shell: deep link \"voxtrel://open?from=e2e\"", 10s)) << app.stderr_text();
    EXPECT_TRUE(x.wait_mapped(main_window, true));
    EXPECT_TRUE(eventually([&] { return x.stacking_position(pill_window) > x.stacking_position(main_window); }));
    // Shown again without a reload: the load hook ran once.
    EXPECT_EQ(app.count_stderr("e2e: main loaded"), 1u);

    // The session ends the app: the exit handler runs (its formatter unload logs) and status 0.
    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(20s), 0);
    EXPECT_TRUE(testing::contains(app.stderr_text(), "formatter: unloaded model")) << app.stderr_text();
    auto out = app.stdout_lines();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0] == "Voxtrel: Accessibility access granted" || out[0] == "Voxtrel: Accessibility not yet granted")
        << out[0];
}

TEST(ShellEndToEnd, PageRelaunchesTheAppWhichKeepsItsStorageAndExits) {
    if (!desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    AppProcess app({VOXTREL_BINARY}, app_env(dir, script_path("e2e_relaunch.js"), bus));
    EXPECT_EQ(app.wait_exit(60s), 0) << app.stderr_text();
    const std::string log = app.stderr_text();
    EXPECT_EQ(app.count_stderr("FRONTEND: e2e: relaunching"), 1u) << log;
    EXPECT_EQ(app.count_stderr("FRONTEND: e2e: after relaunch storage=stored before relaunch"), 1u) << log;
    // Each process image writes its one line.
    EXPECT_EQ(app.stdout_lines().size(), 2u);
    EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "webview"));
}

// Raw messages of the wrong shape, straight from the real page: each one is refused, none ends or
// stalls the app, and ordinary calls are answered afterwards.
TEST(ShellEndToEnd, MalformedDeepAndHugePageMessagesAreRefusedAndTheAppKeepsAnswering) {
    if (!desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    AppProcess app({VOXTREL_BINARY}, app_env(dir, script_path("e2e_bad_messages.js"), bus));
    ASSERT_TRUE(app.wait_for_stderr("e2e: done", 120s)) << app.stderr_text();
    const std::string log = app.stderr_text();
    auto outcome = [&](const std::string& name) {
        std::smatch m;
        std::regex line("FRONTEND: e2e: " + name + ": ([^\n]*)");
        return std::regex_search(log, m, line) ? m[1].str() : "(no line)";
    };
    for (const char* name :
         {"invoke cmd 5", "invoke cmd null", "app op 7", "test op 7", "test label 5", "test width text"})
        EXPECT_EQ(outcome(name), "rejected Malformed message") << name << "\n" << log;
    for (const char* name : {"nested 1000", "nested 20000", "cycle"})
        EXPECT_EQ(outcome(name), "rejected Message nested deeper than 64 levels") << name << "\n" << log;
    // Deeper than WebKit's page process clones: it drops the message before the shell sees it.
    std::string deepest = outcome("nested 100000");
    EXPECT_TRUE(deepest == "rejected Message nested deeper than 64 levels" || deepest == "no answer in 5 s") << deepest;
    for (const char* name : {"shared 2\\^60", "one string 40 times"})
        EXPECT_EQ(outcome(name), "rejected Message longer than 16777216 characters") << name << "\n" << log;
    EXPECT_EQ(outcome("keys 120000"), "resolved null") << log;
    EXPECT_EQ(app.count_stderr("FRONTEND: e2e: wide message arrived"), 1u) << log;
    // The active model's id, as JSON text: the system recogniser in a fresh data folder.
    EXPECT_EQ(outcome("valid call after").rfind("resolved \"", 0), 0u) << log;
    EXPECT_EQ(outcome("valid app call after"), "resolved \"0.1.0\"") << log;

    // Nothing ended on the way: not the app, not the page's process, no exception stopped at a callback.
    EXPECT_FALSE(testing::contains(log, "e2e: page loaded again")) << log;
    EXPECT_FALSE(testing::contains(log, "shell: the page of window main ended")) << log;
    EXPECT_FALSE(std::regex_search(log, std::regex("\\] (shell|tray|pasteboard): [^\n]* failed: "))) << log;
    EXPECT_FALSE(app.wait_exit(300ms));
    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(20s), 0) << app.stderr_text();
}

// What the app served as the clipboard would end with it: at quit it is offered to the desktop's
// clipboard manager, which keeps serving it.
TEST(ShellEndToEnd, QuittingLeavesTheClipboardWithTheClipboardManager) {
    if (!desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    Child keeper({CLIPBOARD_KEEPER}, SpawnOptions{.out = Stream::pipe});
    ASSERT_EQ(keeper.read_line(10s).value_or(""), "READY");
    TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    AppProcess app({VOXTREL_BINARY}, app_env(dir, script_path("e2e_clipboard.js"), bus));
    EXPECT_EQ(app.wait_exit(60s), 0) << app.stderr_text();
    EXPECT_EQ(app.count_stderr("FRONTEND: e2e: copied"), 1u) << app.stderr_text();
    EXPECT_EQ(keeper.read_line(10s).value_or("(nothing saved)"), "SAVED kept after quitting");
    auto pasted = run({"xclip", "-selection", "clipboard", "-o"}, SpawnOptions{.err = Stream::null});
    EXPECT_EQ(pasted.out, "kept after quitting");
}

// On a desktop with an accessibility bus a screen reader reaches the page: the settings window's
// buttons are on that bus, and the start prints nothing about it (the web process's sandbox
// reaches the bus through WebKit's proxy).
TEST(ShellEndToEnd, AScreenReaderReachesThePagesButtons) {
    if (!desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    auto env = app_env(dir, "", bus);
    env["NO_AT_BRIDGE"] = "0";
    env["XDG_RUNTIME_DIR"] = dir.str() + "/run";
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
    // Its bus and registry inherit its standard streams: none of them is a pipe of ours.
    Child launcher({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                   SpawnOptions{.out = Stream::null, .err = Stream::null, .env = env});
    auto a11y_address = [&] {
        return run({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                    "org.a11y.Bus.GetAddress"},
                   SpawnOptions{.err = Stream::null, .env = env})
                   .status == 0;
    };
    ASSERT_TRUE(eventually(a11y_address));
    AppProcess app({VOXTREL_BINARY}, env);
    ASSERT_TRUE(app.wait_for_stderr("FRONTEND: [PILL] PillApp mounted", 60s)) << app.stderr_text();
    std::string found;
    EXPECT_TRUE(eventually([&] {
        found = run({"/usr/bin/python3", script_path("screen_reader_probe.py")},
                    SpawnOptions{.err = Stream::null, .env = env})
                    .out;
        return testing::contains(found, "push button Settings\n");
    })) << found;
    for (const char* button : {"Home", "Dictionary", "Analytics"})
        EXPECT_TRUE(testing::contains(found, std::string("push button ") + button + "\n")) << found;
    const std::string log = app.stderr_text();
    EXPECT_FALSE(testing::contains(log, "a11y bus")) << log;
    EXPECT_FALSE(testing::contains(log, "Failed to connect to bus")) << log;
    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(20s), 0);
    kill(launcher.pid(), SIGTERM);  // it ends the accessibility bus it started
    EXPECT_TRUE(launcher.wait_exit(20s));
}

TEST(ShellEndToEnd, FailingConfigurationThreadExitsWith101) {
    TempDir dir;
    AppProcess app({VOXTREL_BINARY}, {{"VOXTREL_DATA_DIR", dir.str()}, {"VOXTREL_TEST_FAIL_CONFIG", "1"}});
    EXPECT_EQ(app.wait_exit(20s), 101);
    EXPECT_TRUE(app.wait_for_stderr("the generated application context failed during creation", 5s))
        << app.stderr_text();
    EXPECT_TRUE(app.stdout_lines().empty());
}

}  // namespace
}  // namespace voxtrel::testing
