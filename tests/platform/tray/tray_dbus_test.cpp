// The real status item over D-Bus: a stand-in watcher (tray_fake_watcher) lets it register, the
// menu is read back with com.canonical.dbusmenu.GetLayout and clicked with its Event method.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "commands/commands.h"
#include "main/tray.h"
#include "platform/audio_input/fake_audio_input.h"
#include "platform/shell/fake_shell.h"
#include "platform/tray/tray.h"
#include "test_support/temp_dir.h"

using namespace voxtrel;
using namespace std::chrono_literals;

namespace {

// Runs every pending event of the default context without blocking, then sleeps 5 ms, until done()
// holds or the limit passes. It returns in either case, so callers check their condition again
// afterwards.
void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(5ms);
    }
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs gdbus as a child while the main loop keeps serving our own exported objects.
std::string gdbus(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"gdbus", "call", "--session"};
    for (auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    // Only stdout is piped, and stderr stays the test's own. If the child cannot start, the result
    // is an empty string.
    GSubprocess* child = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (!child) return "";
    struct Out {
        bool done = false;
        std::string text;
    } out;
    // The call is made asynchronously because gdbus calls back into objects that this process
    // serves from its main context. A blocking wait here would leave those calls unanswered.
    g_subprocess_communicate_utf8_async(
        child, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* o = static_cast<Out*>(data);
            char* text = nullptr;
            if (g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &text, nullptr, nullptr) && text) {
                o->text = text;
            }
            g_free(text);
            o->done = true;
        },
        &out);
    pump_until([&] { return out.done; }, 10s);
    g_object_unref(child);
    return out.text;
}

}  // namespace

TEST(TrayOverDBus, MenuLabelsReadBackAndShowClickShowsTheMainWindow) {
    // The test needs a display for GTK and a session bus address for the watcher.
    if (!voxtrel::testing::desktop_available() || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "needs the headless desktop";
    }
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    voxtrel::testing::TempDir dir;
    voxtrel::testing::ScopedEnv data("VOXTREL_DATA_DIR", dir.str().c_str());
    auto input = std::make_shared<platform::FakeAudioInput>();
    input->add_device(std::string("Desk Mic"), platform::StreamConfig{});
    platform::set_audio_input(input);

    auto report = dir.path() / "watcher.log";
    // The watcher appends its "owned" and "REGISTERED" lines to report.
    const char* watcher_argv[] = {FAKE_WATCHER, report.c_str(), nullptr};
    GSubprocess* watcher = g_subprocess_newv(watcher_argv, G_SUBPROCESS_FLAGS_NONE, nullptr);
    ASSERT_TRUE(watcher);
    // The tray is set up only after the watcher holds its name, so the tray's registration has a
    // watcher to reach.
    pump_until([&] { return read_file(report).find("owned") != std::string::npos; }, 10s);
    ASSERT_NE(read_file(report).find("owned"), std::string::npos);

    platform::FakeShell shell;
    // The main window starts hidden, so its visibility later shows that the menu click took
    // effect.
    ASSERT_TRUE(shell.create_window({.label = "main", .url = {}, .title = {}, .visible = false}).ok());
    setup_tray(&shell);
    std::smatch m;
    std::string log;
    // The two captures are the item's bus name and object path, as the watcher wrote them.
    std::regex registered("REGISTERED (\\S+) (\\S+)");
    pump_until(
        [&] {
            log = read_file(report);
            return std::regex_search(log, m, registered);
        },
        10s);
    ASSERT_TRUE(std::regex_search(log, m, registered)) << log;
    std::string bus = m[1], item = m[2];

    std::string menu_prop = gdbus({"--dest", bus, "--object-path", item, "--method",
                                   "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"});
    std::smatch pm;
    // gdbus prints an object path value as objectpath '…', and the path inside the quotes is taken
    // from it.
    ASSERT_TRUE(std::regex_search(menu_prop, pm, std::regex("objectpath '([^']+)'"))) << menu_prop;
    std::string menu = pm[1];
    auto layout = [&] {
        // The layout is asked for from the root id 0 with depth -1, which means the whole tree,
        // and with only the label property.
        return gdbus({"--dest", bus, "--object-path", menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0",
                      "-1", "['label']"});
    };

    // The labels checked below derive from these values: "Model: Base", 87.5 shown as "WPM: 88",
    // and the session counts 2 and 1.
    commands::update_tray_info("Base", 87.5, 2, 1);
    // A store from another thread: the retitling reaches the main thread.
    std::thread([] { commands::set_last_transcription_internal("one two three four five six seven eight"); }).join();
    // The condition never holds, so this just runs the main context for 300 ms and lets the update
    // posted from the thread be applied.
    pump_until([] { return false; }, 300ms);
    std::string labels = layout();
    for (const char* expected :
         {"Model: Base", "WPM: 88", "Session: 2 dictations • 1 words", "Copy #1: one two three four five six seven…",
          "Copy #2: —", "Microphone", "System Default", "Desk Mic", "Show Voxtrel", "Quit Voxtrel"}) {
        // Each label is searched for in single quotes, so that a label does not match inside a
        // longer one.
        EXPECT_NE(labels.find(std::string("'") + expected + "'"), std::string::npos) << expected << "\n" << labels;
    }

    std::smatch im;
    // The number just before a label in the layout text is that item's id, which Event needs.
    ASSERT_TRUE(std::regex_search(labels, im, std::regex("\\((\\d+), \\{'label': <'Show Voxtrel'>"))) << labels;
    // The Event arguments are the item id, the event name "clicked", the variant data <0> and
    // timestamp 0.
    gdbus({"--dest", bus, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event", im[1].str(), "clicked",
           "<0>", "0"});
    pump_until([&] { return shell.is_window_visible("main"); }, 5s);
    EXPECT_TRUE(shell.is_window_visible("main"));

    // The watcher is killed and waited for before the test ends. The global audio input is then
    // cleared so later tests do not see the fake device.
    g_subprocess_force_exit(watcher);
    g_subprocess_wait(watcher, nullptr, nullptr);
    g_object_unref(watcher);
    platform::set_audio_input(nullptr);
}
