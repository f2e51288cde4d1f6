// The tap callback as a pure function of (event, flags), and the monitor around it on the fake tap.
#include <string>
#include <vector>

#include "hotkey_fixture.h"

namespace voxtrel::hotkey::testing {
namespace {

using platform::KeyEvent;
using platform::KeyEventType;
using platform::TapVerdict;
namespace mod = platform::modifier;
using platform::Key;

// Short names for the modifier bits and keys keep each table row on one line; A is a key that is
// part of no hotkey.
constexpr platform::Modifiers SUPER = mod::super, SHIFT = mod::shift, CTRL = mod::control, ALT = mod::alt, FN = mod::fn;
constexpr Key NONE = Key::none, SPACE = Key::space, D = Key::d, V = Key::v, A = Key::other;

struct Step {
    KeyEventType type;
    platform::Modifiers modifiers;
    Key key;
    TapVerdict verdict;  // expected
    // 1 is a press and 2 a release, as the rows below show.
    uint8_t signal;      // expected signal left in the slot (0 none)
    int pastes = 0;      // expected paste-last starts so far
};
KeyEvent ev(const Step& s) { return KeyEvent{s.type, s.modifiers, s.key}; }

constexpr auto DN = KeyEventType::key_down, UP = KeyEventType::key_up, FL = KeyEventType::flags_changed;
constexpr auto PASS = TapVerdict::pass, SWALLOW = TapVerdict::swallow;

struct Case {
    const char* name;
    uint8_t mode;
    std::vector<Step> steps;
};

class CallbackTable : public HotkeyTest {};

// Each step feeds one event and then reads and clears the signal slot, so an expected signal must
// come from that very step.
TEST_F(CallbackTable, EventsGiveTheExpectedSignalsAndVerdicts) {
    // In fn mode only changes of the fn flag count: adding Shift while fn is held sends nothing,
    // and a second all-clear sends nothing more. A combo press is swallowed and signals once,
    // auto-repeat downs are swallowed silently, and extra modifiers are allowed. Letting a needed
    // modifier go ends the hold at once with signal 2, and the later Space up is then passed. Mode
    // 2 needs D, not Space; in mode 3 a bare Space passes.
    const std::vector<Case> cases = {
        {"fn press, other modifier while held, release",
         0,
         {{FL, FN, NONE, PASS, 1},
          {FL, FN | SHIFT, NONE, PASS, 0},
          {FL, FN, NONE, PASS, 0},
          {FL, 0, NONE, PASS, 2},
          {FL, 0, NONE, PASS, 0}}},
        {"fn mode ignores key events", 0, {{DN, FN, SPACE, PASS, 0}, {UP, 0, SPACE, PASS, 0}}},
        {"mode 1 with an extra modifier; auto-repeat; release",
         1,
         {{FL, SUPER, NONE, PASS, 0},
          {FL, SUPER | SHIFT | ALT, NONE, PASS, 0},
          {DN, SUPER | SHIFT | ALT, SPACE, SWALLOW, 1},
          {DN, SUPER | SHIFT | ALT, SPACE, SWALLOW, 0},
          {DN, SUPER | SHIFT | ALT, SPACE, SWALLOW, 0},
          {UP, SUPER | SHIFT | ALT, SPACE, SWALLOW, 2},
          {FL, SUPER, NONE, PASS, 0}}},
        {"mode 1, Shift released before Space",
         1,
         {{DN, SUPER | SHIFT, SPACE, SWALLOW, 1}, {FL, SUPER, NONE, PASS, 2}, {UP, SUPER, SPACE, PASS, 0}}},
        {"mode 1, modifiers back after the flags release press again",
         1,
         {{DN, SUPER | SHIFT, SPACE, SWALLOW, 1},
          {FL, SUPER | SHIFT | CTRL, NONE, PASS, 0},
          {DN, SUPER | SHIFT, A, PASS, 0},
          {UP, SUPER | SHIFT, SPACE, SWALLOW, 2}}},
        {"mode 1, Space without the modifiers", 1, {{DN, SHIFT, SPACE, PASS, 0}, {UP, SHIFT, SPACE, PASS, 0}}},
        {"mode 2 uses D",
         2,
         {{DN, SUPER | SHIFT, SPACE, PASS, 0}, {DN, SUPER | SHIFT, D, SWALLOW, 1}, {UP, SUPER | SHIFT, D, SWALLOW, 2}}},
        {"mode 3, bare Space passes and sends nothing",
         3,
         {{DN, 0, SPACE, PASS, 0},
          {UP, 0, SPACE, PASS, 0},
          {DN, CTRL, SPACE, SWALLOW, 1},
          {FL, 0, NONE, PASS, 2},
          {UP, 0, SPACE, PASS, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detail::reset_for_tests();
        HOTKEY_MODE = c.mode;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            EXPECT_EQ(event_tap_callback(ev(c.steps[i])), c.steps[i].verdict);
            EXPECT_EQ(FN_SIGNAL.exchange(0), c.steps[i].signal);
        }
        // None of these events is the paste chord, so no paste thread is started.
        EXPECT_EQ(Threads::count("paste-last"), 0);
    }
}

TEST_F(CallbackTable, CtrlSuperVPastesOncePerPressInEveryMode) {
    // Threads::reset clears the skip map, so the skip is set again after each reset below.
    Threads::skip["paste-last"] = true;
    for (uint8_t mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        detail::reset_for_tests();
        Threads::reset();
        Threads::skip["paste-last"] = true;
        HOTKEY_MODE = mode;
        // One paste per physical press. Auto-repeat and the key-up are swallowed without a new
        // paste, and an extra Shift still pastes. Once Super is let go, the V up passes, and the
        // next press must have Super again to paste.
        const std::vector<Step> steps = {
            {DN, CTRL | SUPER, V, SWALLOW, 0, 1},
            {DN, CTRL | SUPER, V, SWALLOW, 0, 1},  // auto-repeat
            {UP, CTRL | SUPER, V, SWALLOW, 0, 1},
            {DN, CTRL | SUPER | SHIFT, V, SWALLOW, 0, 2},
            {UP, CTRL, V, PASS, 0, 2},  // Super let go first: V up passes and disarms
            {DN, CTRL | SUPER, V, SWALLOW, 0, 3},
            {DN, CTRL, V, PASS, 0, 3},
            {UP, 0, V, PASS, 0, 3},
        };
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            EXPECT_EQ(event_tap_callback(ev(steps[i])), steps[i].verdict);
            EXPECT_EQ(Threads::count("paste-last"), steps[i].pastes);
            // The paste chord never touches the dictation signal in any mode.
            EXPECT_EQ(FN_SIGNAL.exchange(0), 0);
        }
    }
}

TEST_F(CallbackTable, PasteThreadThatCannotStartDisarms) {
    // A refused start returns false and is not counted. The callback therefore disarms and logs
    // while still swallowing the key, so the next auto-repeat down tries again, and that start is
    // the first one counted.
    Threads::refuse["paste-last"] = true;
    EXPECT_EQ(event_tap_callback({DN, CTRL | SUPER, V}), SWALLOW);
    EXPECT_FALSE(PASTE_LAST_ARMED.load());
    EXPECT_TRUE(log.contains("paste-last hotkey failed: the paste thread could not be started"));
    Threads::refuse["paste-last"] = false;
    Threads::skip["paste-last"] = true;
    EXPECT_EQ(event_tap_callback({DN, CTRL | SUPER, V}), SWALLOW);  // auto-repeat: retried
    EXPECT_EQ(Threads::count("paste-last"), 1);
}

TEST_F(CallbackTable, SetHotkeyWhileHeldSendsOneKeyUp) {
    event_tap_callback({FL, FN, NONE});
    EXPECT_EQ(FN_SIGNAL.exchange(0), 1);
    // Changing the hotkey while fn is held sends the release right away, so the later real fn
    // release must not send a second one.
    set_hotkey("Meta+Shift+Space");
    EXPECT_EQ(FN_SIGNAL.exchange(0), 2);
    EXPECT_EQ(HOTKEY_MODE.load(), 1);
    event_tap_callback({FL, 0, NONE});  // the real fn release
    EXPECT_EQ(FN_SIGNAL.exchange(0), 0);

    HOTKEY_MODE = 1;
    event_tap_callback({DN, SUPER | SHIFT, SPACE});
    EXPECT_EQ(FN_SIGNAL.exchange(0), 1);
    // Even when the mode stays the same, set_hotkey releases a held combo and clears
    // COMBO_KEY_DOWN, so the Space up that follows is no longer swallowed.
    set_hotkey("Meta+Shift+Space");  // same mode: still released
    EXPECT_EQ(FN_SIGNAL.exchange(0), 2);
    EXPECT_FALSE(COMBO_KEY_DOWN.load());
    EXPECT_EQ(event_tap_callback({UP, SUPER | SHIFT, SPACE}), PASS);
    EXPECT_EQ(FN_SIGNAL.exchange(0), 0);
}

TEST_F(CallbackTable, SetHotkeyNames) {
    // Names match exactly, with case and spaces significant, and anything else, including the
    // empty string, gives mode 0. The mode is set to 2 before each call so that a result of 0
    // shows up as a change.
    const std::vector<std::pair<std::string, int>> names = {
        {"fn", 0}, {"Meta+Shift+Space", 1}, {"Meta+Shift+D", 2}, {"Control+Space", 3}, {"fn ", 0}, {"control+space", 0},
        {"", 0}};
    for (auto& [text, mode] : names) {
        HOTKEY_MODE = 2;
        set_hotkey(text);
        EXPECT_EQ(HOTKEY_MODE.load(), mode) << text;
    }
    std::string text = log.text();
    EXPECT_NE(text.find("set_hotkey: unknown hotkey 'fn ', defaulting to fn"), std::string::npos);
    EXPECT_NE(text.find("set_hotkey: 'fn ' → mode 0"), std::string::npos);
    EXPECT_NE(text.find("set_hotkey: unknown hotkey 'control+space', defaulting to fn"), std::string::npos);
    EXPECT_NE(text.find("set_hotkey: 'Meta+Shift+D' → mode 2"), std::string::npos);
    // Known names are never logged as unknown.
    EXPECT_EQ(text.find("unknown hotkey 'Meta"), std::string::npos);
}

TEST_F(CallbackTable, TapDisabledReenablesTheTap) {
    // The callback finds the tap through TAP_PTR: a tap_disabled event makes it enable that tap
    // again and pass the event, and with no tap it just passes.
    auto created = backend.create(event_tap_callback);
    ASSERT_TRUE(created.ok());
    auto* tap = static_cast<platform::FakeKeyTap*>(created->get());
    TAP_PTR = tap;
    EXPECT_EQ(event_tap_callback({KeyEventType::tap_disabled, 0, NONE}), PASS);
    EXPECT_EQ(tap->enable_count(), 1);
    TAP_PTR = nullptr;
    EXPECT_EQ(event_tap_callback({KeyEventType::tap_disabled, 0, NONE}), PASS);
}

// ---- the monitor on the fake tap ----

class Monitor : public HotkeyTest {
protected:
    void SetUp() override {
        HotkeyTest::SetUp();
        // The signal worker is counted but never run, so these tests see only its start.
        Threads::skip["signal worker"] = true;
    }
};

TEST_F(Monitor, TapCreationFailureReportsAccessibilityDenied) {
    backend.fail_create = true;
    start_fn_key_monitor(&shell);
    ASSERT_TRUE(eventually([&] { return !shell.event_names().empty(); }));
    EXPECT_EQ(shell.event_names(), std::vector<std::string>{"accessibility-denied"});
    EXPECT_TRUE(shell.emitted()[0].payload.is_null());
    EXPECT_TRUE(eventually([] { return !TAP_RUNNING.load(); }));
    // A creation failure marks the monitor as blocked, sends the denial to the shell once with an
    // empty payload, and keeps the shell in APP.
    EXPECT_TRUE(TAP_SIGNATURE_BLOCKED.load());
    EXPECT_EQ(APP.load(), &shell);
    EXPECT_EQ(Threads::count("signal worker"), 1);
    std::string text = log.text();
    EXPECT_NE(text.find("Creating CGEventTap: events_mask=0x1c00"), std::string::npos);
    EXPECT_NE(text.find("CGEventTap creation FAILED (Accessibility or Input Monitoring not granted for this binary)"),
              std::string::npos);

    // Blocked: the heartbeat does not retry while trusted...
    detail::run_heartbeat();
    // Still one tap thread, because the heartbeat does not retry while blocked.
    EXPECT_EQ(Threads::count("key tap"), 1);
    // ...until a trust check finds the process untrusted.
    backend.trusted = false;
    EXPECT_FALSE(check_accessibility(false));
    // A trust check that finds the process untrusted clears the block, so once trust is back the
    // next heartbeat starts a second tap thread.
    EXPECT_FALSE(TAP_SIGNATURE_BLOCKED.load());
    backend.trusted = true;
    backend.fail_create = false;
    detail::run_heartbeat();
    EXPECT_EQ(Threads::count("key tap"), 2);
    EXPECT_TRUE(eventually([&] { return backend.last_tap() && backend.last_tap()->running(); }));
    EXPECT_TRUE(log.contains("heartbeat: tap dead + accessibility granted → restarting tap"));
}

TEST_F(Monitor, TapRunsWithTheModesGrabsAndRegrabsOnSetHotkey) {
    // Set before the monitor starts so that the first grab already uses the Control+Space mode.
    set_hotkey("Control+Space");
    start_fn_key_monitor(&shell);
    ASSERT_TRUE(eventually([&] { return backend.last_tap() && backend.last_tap()->running(); }));
    auto* tap = backend.last_tap();
    EXPECT_TRUE(TAP_RUNNING.load());
    EXPECT_EQ(TAP_PTR.load(), tap);
    // Each config the tap receives lists the chords to swallow with their required modifiers: the
    // dictation chord and then the Control+Super+V paste chord, with right_control_is_fn set only
    // in fn mode.
    auto configs = tap->configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_FALSE(configs[0].right_control_is_fn);
    ASSERT_EQ(configs[0].swallow.size(), 2u);
    EXPECT_EQ(configs[0].swallow[0].key, SPACE);
    EXPECT_EQ(configs[0].swallow[0].required, CTRL);
    EXPECT_EQ(configs[0].swallow[1].key, V);
    EXPECT_EQ(configs[0].swallow[1].required, CTRL | SUPER);

    set_hotkey("fn");
    // set_hotkey hands the running tap a second config instead of making a new tap; in fn mode
    // only the paste chord is swallowed.
    configs = tap->configs();
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_TRUE(configs[1].right_control_is_fn);
    ASSERT_EQ(configs[1].swallow.size(), 1u);  // only the paste chord
    EXPECT_EQ(configs[1].swallow[0].key, V);

    // restart while running: logs it, starts nothing, answers the trust state
    EXPECT_TRUE(restart_fn_monitor(&shell));
    EXPECT_TRUE(log.contains("restart_fn_monitor: has_access=true, tap_running=true"));
    EXPECT_EQ(backend.taps().size(), 1u);

    // Stopping ends the tap's run loop, after which TAP_RUNNING and TAP_PTR are cleared.
    detail::stop_tap();
    EXPECT_TRUE(eventually([] { return !TAP_RUNNING.load(); }));
    EXPECT_EQ(TAP_PTR.load(), nullptr);
    EXPECT_TRUE(log.contains("CFRunLoopRun returned (tap stopped)"));
}

TEST_F(Monitor, TapThreadThatCannotStartLeavesTheMonitorRestartable) {
    Threads::refuse["key tap"] = true;
    start_fn_key_monitor(&shell);
    EXPECT_FALSE(TAP_RUNNING.load());  // not left claiming a tap that does not exist
    EXPECT_TRUE(log.contains("key tap thread could not be started"));
    Threads::refuse["key tap"] = false;
    // Because TAP_RUNNING stayed false, the heartbeat sees a dead tap and starts one.
    detail::run_heartbeat();
    EXPECT_TRUE(eventually([&] { return backend.last_tap() && backend.last_tap()->running(); }));
}

TEST_F(Monitor, RestartWhenUntrustedStartsNoTap) {
    backend.trusted = false;
    TAP_SIGNATURE_BLOCKED = true;
    // While untrusted, the restart answers false, clears the block and starts no tap, but the
    // signal worker is still started. Once trusted, the restart starts the tap without starting
    // the worker again.
    EXPECT_FALSE(restart_fn_monitor(&shell));
    EXPECT_FALSE(TAP_SIGNATURE_BLOCKED.load());
    EXPECT_EQ(Threads::count("key tap"), 0);
    EXPECT_EQ(Threads::count("signal worker"), 1);
    EXPECT_TRUE(log.contains("restart_fn_monitor: has_access=false, tap_running=false"));
    backend.trusted = true;
    EXPECT_TRUE(restart_fn_monitor(&shell));
    EXPECT_TRUE(eventually([&] { return backend.last_tap() && backend.last_tap()->running(); }));
    EXPECT_EQ(Threads::count("signal worker"), 1);  // started once
}

TEST_F(Monitor, AppIsKeptOnceAndPromptIsPassedOn) {
    platform::FakeShell other;
    // Counted only, so no tap thread touches the shells here.
    Threads::skip["key tap"] = true;
    start_fn_key_monitor(&shell);
    restart_fn_monitor(&other);
    // The first shell given is kept; a later restart with another shell does not replace it.
    EXPECT_EQ(APP.load(), &shell);
    // check_accessibility(true) asks the backend to prompt, once.
    EXPECT_TRUE(check_accessibility(true));
    EXPECT_EQ(backend.prompts(), 1);
    backend.secure = true;
    EXPECT_TRUE(is_secure_input_active());
}

TEST_F(Monitor, SignalWorkerThatCannotStartIsRetried) {
    Threads::skip["signal worker"] = false;
    Threads::refuse["signal worker"] = true;
    Threads::skip["key tap"] = true;
    start_fn_key_monitor(&shell);
    // A refused worker start leaves WORKER_RUNNING false, and the next restart tries again; the
    // refused start was not counted, so the count is 1.
    EXPECT_FALSE(WORKER_RUNNING.load());
    Threads::refuse["signal worker"] = false;
    Threads::skip["signal worker"] = true;
    restart_fn_monitor(&shell);
    EXPECT_TRUE(WORKER_RUNNING.load());
    EXPECT_EQ(Threads::count("signal worker"), 1);
}

}  // namespace
}  // namespace voxtrel::hotkey::testing
