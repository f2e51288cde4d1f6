// The X11 key tap against a real X server (the headless desktop): keys injected with XTest reach
// the tap, grabbed combinations never reach the focused window, and a missing server is reported.
#include "hotkey/commands.h"
#include "hotkey_fixture.h"
#include "platform/pasteboard/fake_pasteboard.h"
#include "text_injection/text_injection.h"
#include "test_support/spawn.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <vector>

namespace voxtrel::hotkey::testing {
namespace {

using namespace std::chrono_literals;
using platform::KeyEvent;
using platform::KeyEventType;
namespace mod = platform::modifier;
using platform::Key;

// Everything injected before a marker is delivered before it, so the window and the tap read up to
// the latest marker instead of sleeping. The tap's marker is a key (F12: never grabbed, Key::other
// to the tap); the window's is a change of one of its own properties, which no tap sees.
constexpr KeySym MARKER = XK_F12;
std::atomic<int> key_markers_sent{0};

void send_key_marker(Display* dpy) {
    KeyCode kc = XKeysymToKeycode(dpy, MARKER);
    XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
    XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
    XSync(dpy, False);
    key_markers_sent.fetch_add(1);
}

// A plain window of our own with the keyboard focus, and an XTest injector.
class FocusedWindow {
public:
    FocusedWindow() {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) return;
        win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 10, 10, 200, 100, 0, 0, 0);
        XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | StructureNotifyMask | PropertyChangeMask);
        marker_ = XInternAtom(dpy_, "VOXTREL_TEST_MARKER", False);
        XMapWindow(dpy_, win_);
        for (;;) {  // no window manager: wait for the map, then focus it ourselves
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == MapNotify) break;
        }
        XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
        XSync(dpy_, False);
    }
    ~FocusedWindow() {
        if (!dpy_) return;
        XDestroyWindow(dpy_, win_);
        XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }

    void key(KeySym ks, bool down) {
        XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, ks), down, CurrentTime);
        XSync(dpy_, False);
        std::this_thread::sleep_for(15ms);
    }
    void chord(std::vector<KeySym> keys) {
        for (KeySym k : keys) key(k, true);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) key(*it, false);
    }
    // Key presses the window received since the last call, with the modifiers they carried.
    struct Press {
        KeySym key;
        unsigned modifiers;  // ShiftMask, ControlMask, Mod4Mask...
    };
    // Read up to a marker set now (the tap's marker keys left out).
    std::vector<Press> presses_with_modifiers() {
        const int wanted = ++markers_set_;
        XChangeProperty(dpy_, win_, marker_, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&wanted), 1);
        XSync(dpy_, False);
        std::vector<Press> out;
        eventually([&] {
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type == PropertyNotify && ev.xproperty.atom == marker_) ++markers_seen_;
                if (ev.type != KeyPress) continue;
                KeySym ks = XLookupKeysym(&ev.xkey, 0);
                if (ks != MARKER) out.push_back({ks, ev.xkey.state & 0xFFu});
            }
            return markers_seen_ == wanted;
        });
        EXPECT_EQ(markers_seen_, wanted) << "the window never saw its marker";
        return out;
    }
    // Key presses the window received since the last call, as keysyms.
    std::vector<KeySym> presses() {
        std::vector<KeySym> out;
        for (const Press& p : presses_with_modifiers()) out.push_back(p.key);
        return out;
    }
    // Whether the window got a press of `ks`, read off its queue (what comes before is dropped).
    bool got_press(KeySym ks) {
        return eventually([&] {
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type == KeyPress && XLookupKeysym(&ev.xkey, 0) == ks) return true;
            }
            return false;
        });
    }
    Display* display() const { return dpy_; }

private:
    Display* dpy_ = nullptr;
    Window win_ = 0;
    Atom marker_ = 0;
    int markers_set_ = 0;
    int markers_seen_ = 0;
};

// The presses of keys that type (modifier keys left out).
std::vector<FocusedWindow::Press> only_letters(std::vector<FocusedWindow::Press> presses) {
    std::erase_if(presses, [](const FocusedWindow::Press& p) { return IsModifierKey(p.key); });
    return presses;
}

std::string describe(const std::vector<FocusedWindow::Press>& presses) {
    std::string out;
    for (auto& p : presses) out += std::string(XKeysymToString(p.key)) + "/" + std::to_string(p.modifiers) + " ";
    return out;
}

bool contains(const std::vector<KeySym>& v, KeySym k) { return std::find(v.begin(), v.end(), k) != v.end(); }

class X11Tap : public ::testing::Test {
protected:
    void SetUp() override {
        if (!voxtrel::testing::desktop_available()) GTEST_SKIP() << "needs the headless desktop";
        auto created = platform::key_tap_backend().create([this](const KeyEvent& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(e);
            return platform::TapVerdict::pass;
        });
        ASSERT_TRUE(created.ok()) << created.error();
        tap_ = std::move(*created);
        thread_ = std::thread([this] { tap_->run(); });
    }
    void TearDown() override {
        if (!tap_) return;
        tap_->stop();
        thread_.join();
    }
    // What the tap saw since the last call: everything up to a marker key sent now, marker removed.
    std::vector<KeyEvent> take_events(FocusedWindow& window) {
        send_key_marker(window.display());
        auto markers_in = [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return markers_taken_ + int(std::count_if(events_.begin(), events_.end(), [](const KeyEvent& e) {
                       return e.type == KeyEventType::key_up && e.key == Key::other;
                   }));
        };
        EXPECT_TRUE(eventually([&] { return markers_in() == key_markers_sent.load() - markers_before_; }))
            << "the tap never saw the marker key";
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<KeyEvent> out;
        for (const KeyEvent& e : std::exchange(events_, {})) {
            if (e.key != Key::other) out.push_back(e);
            else if (e.type == KeyEventType::key_up) ++markers_taken_;
        }
        return out;
    }
    static bool has(const std::vector<KeyEvent>& events, KeyEventType type, Key key, platform::Modifiers modifiers) {
        for (auto& e : events)
            if (e.type == type && e.key == key && e.modifiers == modifiers) return true;
        return false;
    }

    std::unique_ptr<platform::KeyTap> tap_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<KeyEvent> events_;
    int markers_before_ = key_markers_sent.load();  // sent before this tap was there
    int markers_taken_ = 0;
};

TEST_F(X11Tap, InjectedKeysReachTheTapAndGrabbedCombinationsNeverReachTheWindow) {
    FocusedWindow window;
    ASSERT_TRUE(window.ok());
    tap_->configure(detail::tap_config_for_mode(1));  // Super+Shift+Space, and Ctrl+Super+V

    window.chord({XK_Super_L, XK_Shift_L, XK_space});
    auto events = take_events(window);
    EXPECT_TRUE(has(events, KeyEventType::flags_changed, Key::none, mod::super));
    EXPECT_TRUE(has(events, KeyEventType::flags_changed, Key::none, mod::super | mod::shift));
    EXPECT_TRUE(has(events, KeyEventType::key_down, Key::space, mod::super | mod::shift));
    EXPECT_TRUE(has(events, KeyEventType::key_up, Key::space, mod::super | mod::shift));
    EXPECT_FALSE(contains(window.presses(), XK_space));

    // extra modifiers and NumLock do not let it through either
    window.chord({XK_Num_Lock});
    window.chord({XK_Super_L, XK_Shift_L, XK_Alt_L, XK_space});
    window.chord({XK_Num_Lock});
    EXPECT_FALSE(contains(window.presses(), XK_space));

    window.chord({XK_Control_L, XK_Super_L, XK_v});
    events = take_events(window);
    EXPECT_TRUE(has(events, KeyEventType::key_down, Key::v, mod::control | mod::super));
    EXPECT_FALSE(contains(window.presses(), XK_v));

    window.chord({XK_space});
    window.chord({XK_v});
    events = take_events(window);
    EXPECT_TRUE(has(events, KeyEventType::key_down, Key::space, 0));
    auto presses = window.presses();
    EXPECT_TRUE(contains(presses, XK_space));
    EXPECT_TRUE(contains(presses, XK_v));

    // a new mode moves the grabs
    tap_->configure(detail::tap_config_for_mode(3));
    window.chord({XK_Super_L, XK_Shift_L, XK_space});
    EXPECT_TRUE(contains(window.presses(), XK_space));
    window.chord({XK_Control_L, XK_space});
    EXPECT_FALSE(contains(window.presses(), XK_space));
}

TEST_F(X11Tap, RightControlIsFnOnlyInFnMode) {
    FocusedWindow window;
    ASSERT_TRUE(window.ok());
    tap_->configure(detail::tap_config_for_mode(0));
    window.key(XK_Control_R, true);
    window.key(XK_Control_R, false);
    auto events = take_events(window);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].type, KeyEventType::flags_changed);
    EXPECT_EQ(events[0].modifiers, mod::fn);
    EXPECT_EQ(events[1].modifiers, 0u);

    tap_->configure(detail::tap_config_for_mode(3));
    window.key(XK_Control_R, true);
    window.key(XK_Control_R, false);
    events = take_events(window);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].modifiers, mod::control);
    window.presses();
}

TEST_F(X11Tap, OurOwnSyntheticChordIsIgnored) {
    FocusedWindow window;
    ASSERT_TRUE(window.ok());
    {
        platform::SyntheticKeysScope scope;
        window.key(XK_Control_L, true);
        window.key(XK_v, true);
        window.key(XK_v, false);
        window.key(XK_Control_L, false);
        // The scope ends once the chord was delivered, as the paste's does after its XSync.
        EXPECT_TRUE(window.got_press(XK_v));
    }
    // Presses within the short grace after the scope are ours too: the marker waits it out.
    EXPECT_TRUE(eventually([] { return !platform::synthetic_keys_active(); }));
    EXPECT_TRUE(take_events(window).empty());
    window.chord({XK_space});
    EXPECT_TRUE(has(take_events(window), KeyEventType::key_down, Key::space, 0));
    window.presses();
}

// The whole monitor on the real server: the tap thread feeds the callback, which signals.
class X11Monitor : public HotkeyTest {
protected:
    void SetUp() override {
        HotkeyTest::SetUp();
        if (!voxtrel::testing::desktop_available()) GTEST_SKIP() << "needs the headless desktop";
        platform::set_key_tap_backend(nullptr);  // the X11 one
        Threads::skip["signal worker"] = true;
    }
};

TEST_F(X11Monitor, RightControlHeldAndReleasedSignalsThroughTheRealTap) {
    FocusedWindow window;
    ASSERT_TRUE(window.ok());
    start_fn_key_monitor(&shell);
    ASSERT_TRUE(eventually([] { return TAP_PTR.load() != nullptr; }));
    ASSERT_TRUE(eventually([&] { return log.contains("CGEventTap enabled, entering CFRunLoopRun"); }));
    EXPECT_TRUE(check_accessibility(false));
    EXPECT_TRUE(TAP_RUNNING.load());
    window.key(XK_Control_R, true);
    EXPECT_TRUE(eventually([] { return FN_SIGNAL.load() == 1; }));
    window.key(XK_Control_R, false);
    EXPECT_TRUE(eventually([] { return FN_SIGNAL.load() == 2; }));

    set_hotkey("Meta+Shift+Space");
    FN_SIGNAL = 0;
    window.chord({XK_Super_L, XK_Shift_L, XK_space});
    EXPECT_FALSE(contains(window.presses(), XK_space));
    EXPECT_TRUE(eventually([] { return FN_SIGNAL.load() == 2; }));
    EXPECT_TRUE(shell.event_names().empty());
}

// A paste made while the user holds the hotkey for the next recording: the keys we send and the
// modifiers we lift for them never count as the user's, the recording lasts until the user lets
// go, and the window receives a plain Ctrl+V. The user's keys come through XTest as well, as a
// remote desktop's would.
TEST_F(X11Monitor, APasteDuringAHeldHotkeyLandsPlainAndTheRecordingLastsUntilTheRealRelease) {
    auto board = std::make_shared<platform::FakePasteboard>();
    board->on_wait = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };  // real key gaps
    platform::set_pasteboard(board);
    FocusedWindow window;
    ASSERT_TRUE(window.ok());
    start_fn_key_monitor(&shell);
    ASSERT_TRUE(eventually([&] { return log.contains("CGEventTap enabled, entering CFRunLoopRun"); }));
    struct Case {
        const char* hotkey;
        std::vector<KeySym> keys;  // pressed in order, released in reverse
    };
    for (const Case& c : {Case{"fn", {XK_Control_R}}, Case{"Meta+Shift+Space", {XK_Super_L, XK_Shift_L, XK_space}}}) {
        SCOPED_TRACE(c.hotkey);
        set_hotkey(c.hotkey);
        FN_SIGNAL = 0;
        // Held past the paste's wait for modifiers and the server's auto-repeat delay.
        for (KeySym k : c.keys) window.key(k, true);
        EXPECT_TRUE(eventually([] { return FN_SIGNAL.load() == 1 && FN_HELD.load(); }));
        window.presses();

        EXPECT_TRUE(text_injection::inject_text("first dictation"));
        std::this_thread::sleep_for(700ms);
        auto pasted = only_letters(window.presses_with_modifiers());
        EXPECT_EQ(describe(pasted), "v/4 ") << "one Ctrl+V and nothing else reached the window";
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(FN_HELD.load()) << "the recording goes on";
        EXPECT_EQ(FN_SIGNAL.load(), 1);

        for (auto it = c.keys.rbegin(); it != c.keys.rend(); ++it) window.key(*it, false);
        EXPECT_TRUE(eventually([] { return FN_SIGNAL.load() == 2 && !FN_HELD.load(); }));
        EXPECT_TRUE(window.presses().empty());
    }

    // Paste-last pressed while a recording is held: it pastes once, plainly, and the recording
    // still ends only at the hotkey's release.
    std::atomic<int> pasted_last{0};  // pastes finished
    auto table = std::make_shared<Pipeline>();
    table->paste_last_transcription = [&] {
        auto pasted = text_injection::inject_text("last transcript");
        ++pasted_last;
        return pasted;
    };
    set_pipeline(table);
    set_hotkey("fn");
    FN_SIGNAL = 0;
    window.key(XK_Control_R, true);
    ASSERT_TRUE(eventually([] { return FN_SIGNAL.load() == 1; }));
    window.key(XK_Control_L, true);
    window.key(XK_Super_L, true);
    window.key(XK_v, true);
    window.key(XK_v, false);
    window.key(XK_Super_L, false);
    window.key(XK_Control_L, false);
    EXPECT_TRUE(eventually([&] { return pasted_last.load() == 1; }));
    auto presses = only_letters(window.presses_with_modifiers());
    EXPECT_EQ(presses.size(), 1u) << "the user's V is withheld, ours arrives";
    if (!presses.empty()) {
        EXPECT_EQ(presses[0].key, XK_v);
        EXPECT_EQ(presses[0].modifiers, unsigned(ControlMask));
    }
    EXPECT_EQ(pasted_last.load(), 1);
    EXPECT_TRUE(FN_HELD.load());
    EXPECT_EQ(FN_SIGNAL.load(), 1);
    window.key(XK_Control_R, false);
    EXPECT_TRUE(eventually([] { return FN_SIGNAL.load() == 2; }));
    EXPECT_EQ(pasted_last.load(), 1);
    platform::set_pasteboard(nullptr);
}

TEST_F(X11Monitor, NoReachableServerMeansAccessibilityDenied) {
    for (const char* display : {":987", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(display ? display : "DISPLAY unset");
        voxtrel::testing::ScopedEnv env("DISPLAY", display);
        detail::reset_for_tests();
        platform::FakeShell app;
        start_fn_key_monitor(&app);
        ASSERT_TRUE(eventually([&] { return !app.event_names().empty(); }));
        EXPECT_EQ(app.event_names(), std::vector<std::string>{"accessibility-denied"});
        EXPECT_TRUE(eventually([] { return !TAP_RUNNING.load() && Threads::running.load() == 0; }));
        EXPECT_EQ(is_fn_monitor_active_command(dispatch::Call{"is_fn_monitor_active", Json::object(), &app}).value(),
                  Json(false));
        EXPECT_FALSE(check_accessibility(false));
        EXPECT_FALSE(TAP_SIGNATURE_BLOCKED.load());
    }
}

}  // namespace
}  // namespace voxtrel::hotkey::testing

namespace voxtrel::hotkey::testing {
namespace {

// A server that goes away ends the tap instead of the process (Xlib's default would exit).
TEST(X11TapServerLoss, TapEndsWhenTheServerGoesAway) {
    if (!voxtrel::testing::desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    voxtrel::testing::Child xvfb({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp"},
                                 {.pass_fds = {fds[1]}});
    close(fds[1]);
    // The server writes its number and the newline apart, and ends when the second write finds
    // the pipe closed: read the whole line.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    std::string display = ":" + number;
    voxtrel::testing::ScopedEnv env("DISPLAY", display.c_str());

    std::atomic<int> seen{0};
    auto created = platform::key_tap_backend().create([&](const KeyEvent&) {
        seen.fetch_add(1);
        return platform::TapVerdict::pass;
    });
    ASSERT_TRUE(created.ok()) << created.error();
    std::unique_ptr<platform::KeyTap> tap = std::move(*created);
    tap->configure(detail::tap_config_for_mode(1));
    std::atomic<bool> ended{false};
    std::thread runner([&] {
        tap->run();
        ended = true;
    });
    // The server goes while the tap waits in its loop: a key it saw says it got there.
    // (No ASSERT while the runner thread lives: it must be joined.)
    if (Display* keys = XOpenDisplay(display.c_str())) {
        send_key_marker(keys);
        XCloseDisplay(keys);  // before the server goes: Xlib's default for a lost connection exits
    }
    EXPECT_TRUE(eventually([&] { return seen.load() > 0; })) << "the tap never read a key";
    const pid_t server = xvfb.pid();
    xvfb.signal(SIGKILL);
    xvfb.wait();
    // A killed server leaves its lock file and socket behind; the next server started with
    // -displayfd would stumble over them. Another one may have taken the number over already
    // (the lock then names its process): its files stay.
    const std::string lock = "/tmp/.X" + number + "-lock";
    std::ifstream lock_file(lock);
    pid_t owner = 0;
    if (lock_file >> owner && owner == server) {
        ::unlink(lock.c_str());
        ::unlink(("/tmp/.X11-unix/X" + number).c_str());
    }
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    if (!ended) tap->stop();
    runner.join();
}

}  // namespace
}  // namespace voxtrel::hotkey::testing
