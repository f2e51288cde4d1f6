// The hotkey monitor: hotkey choice, the key tap thread and its callback, trust check.
#include <memory>
#include <mutex>
#include <vector>

#include "hotkey/flags.h"
#include "hotkey/hotkey.h"
#include "hotkey/internal.h"
#include "support/log.h"
#include "support/runtime.h"

namespace voxtrel::hotkey {

using support::log_line;

// Definitions of the flags declared in flags.h, starting at the same values reset_for_tests
// restores.
std::atomic<uint8_t> HOTKEY_MODE{0};
std::atomic<bool> COMBO_KEY_DOWN{false};
std::atomic<bool> PASTE_LAST_ARMED{false};
std::atomic<bool> FN_HELD{false};
std::atomic<uint8_t> FN_SIGNAL{0};
std::atomic<platform::Shell*> APP{nullptr};
std::atomic<bool> WORKER_RUNNING{false};
std::atomic<bool> TAP_RUNNING{false};
std::atomic<platform::KeyTap*> TAP_PTR{nullptr};
std::atomic<bool> TAP_SIGNATURE_BLOCKED{false};
std::atomic<bool> SECURE_INPUT_WAS_ACTIVE{false};
std::atomic<uint64_t> FN_DOWN_TIME_MS{0};
std::atomic<bool> STREAM_STARTING{false};
std::atomic<bool> STOP_AFTER_START{false};

namespace {

namespace mod = platform::modifier;
using platform::Key;

constexpr platform::Modifiers kSuperShift = mod::super | mod::shift;
constexpr platform::Modifiers kPasteMask = mod::control | mod::super;

std::atomic<detail::ThreadStarter> thread_starter{nullptr};

// Serialises configure calls, so a set_hotkey and a new tap's own regrab cannot interleave their
// configurations.
std::mutex& regrab_mutex() {
    static std::mutex m;
    return m;
}

// Taps that have ended. They are kept, never freed: another thread may still hold the
// pointer it loaded from TAP_PTR.
std::mutex graveyard_mutex;
std::vector<std::unique_ptr<platform::KeyTap>>& graveyard() {
    static std::vector<std::unique_ptr<platform::KeyTap>> taps;
    return taps;
}

// Only the first non-null handle sticks: the exchange succeeds only while APP is still null, so
// later calls leave it unchanged.
void keep_app(platform::Shell* app) {
    platform::Shell* expected = nullptr;
    APP.compare_exchange_strong(expected, app);
}

// The compare-exchange sends exactly one key-down signal per false-to-true change, however often
// events repeat the hold; release mirrors it for key-up.
void press() {
    bool expected = false;
    if (FN_HELD.compare_exchange_strong(expected, true)) send_fn_signal(1);
}

void release() {
    bool expected = true;
    if (FN_HELD.compare_exchange_strong(expected, false)) send_fn_signal(2);
}

}  // namespace

namespace detail {

SignalWake& signal_wake() {
    static SignalWake* wake = new SignalWake;  // lives as long as the process; never destroyed
    return *wake;
}

std::mutex& start_decision_mutex() {
    static std::mutex m;
    return m;
}

bool start_thread(std::string what, std::function<void()> body) {
    ThreadStarter starter = thread_starter.load();
    if (starter) return starter(std::move(what), std::move(body));
    return support::spawn_guarded(std::move(what), std::move(body));
}

void set_thread_starter(ThreadStarter starter) { thread_starter.store(starter); }

void emit(platform::Shell* app, const std::string& event, const Json& payload) {
    if (!app) return;
    try {
        app->emit(event, payload);
    } catch (...) {
        // a failure to emit is ignored everywhere
    }
}

platform::TapConfig tap_config_for_mode(uint8_t mode) {
    platform::TapConfig config;
    // Only fn mode asks the backend to treat right Control as fn. In every mode Ctrl+Super+V is
    // swallowed too; mode 2 gives {D with Super+Shift, V with Control+Super}, and mode 0 or an
    // unknown mode gives only V.
    config.right_control_is_fn = mode == 0;
    switch (mode) {
        case 1:
            config.swallow.push_back({Key::space, kSuperShift});
            break;
        case 2:
            config.swallow.push_back({Key::d, kSuperShift});
            break;
        case 3:
            config.swallow.push_back({Key::space, mod::control});
            break;
        default:
            break;
    }
    config.swallow.push_back({Key::v, kPasteMask});
    return config;
}

void regrab() {
    std::lock_guard<std::mutex> lock(regrab_mutex());
    // Mode and tap are both read inside the lock, so whichever regrab runs last applies the latest
    // stored mode.
    if (platform::KeyTap* tap = TAP_PTR.load()) tap->configure(tap_config_for_mode(HOTKEY_MODE.load()));
}

void start_signal_worker() {
    bool expected = false;
    // The flag is claimed before the thread starts, so concurrent callers start at most one
    // worker.
    if (!WORKER_RUNNING.compare_exchange_strong(expected, true)) return;
    if (!start_thread("signal worker", [] { run_signal_worker(nullptr); })) {
        // Leave the door open for the next start (restart_fn_monitor) instead of a monitor
        // that believes its worker runs.
        WORKER_RUNNING.store(false);
        log_line("signal worker thread could not be started; hotkey signals are not handled");
    }
}

void start_tap_thread() {
    bool expected = false;
    // Claimed here and cleared by the tap thread's end or by a failed start, so at most one tap
    // thread runs at a time.
    if (!TAP_RUNNING.compare_exchange_strong(expected, true)) return;
    if (!start_thread("key tap", [] { create_and_run_tap(); })) {
        TAP_RUNNING.store(false);
        log_line("key tap thread could not be started; the heartbeat will retry");
    }
}

void stop_tap() {
    if (platform::KeyTap* tap = TAP_PTR.load()) tap->stop();
}

// Only resets values: it neither stops a running tap or worker nor frees graveyard taps.
void reset_for_tests() {
    HOTKEY_MODE = 0;
    COMBO_KEY_DOWN = false;
    PASTE_LAST_ARMED = false;
    FN_HELD = false;
    FN_SIGNAL = 0;
    APP = nullptr;
    WORKER_RUNNING = false;
    TAP_RUNNING = false;
    TAP_PTR = nullptr;
    TAP_SIGNATURE_BLOCKED = false;
    SECURE_INPUT_WAS_ACTIVE = false;
    FN_DOWN_TIME_MS = 0;
    STREAM_STARTING = false;
    STOP_AFTER_START = false;
}

}  // namespace detail

void send_fn_signal(uint8_t signal) {
    auto& wake = detail::signal_wake();
    {
        // The value is stored under the wake mutex before notify_one. FN_SIGNAL is a single slot,
        // so a second signal stored before the worker reads it replaces the first.
        std::lock_guard<std::mutex> lock(wake.mutex);
        FN_SIGNAL.store(signal);
    }
    wake.cv.notify_one();
}

void set_hotkey(std::string hotkey) {
    uint8_t mode;
    // "Meta" in the setting's text maps to the Super modifier that tap_config_for_mode grabs.
    if (hotkey == "fn") {
        mode = 0;
    } else if (hotkey == "Meta+Shift+Space") {
        mode = 1;
    } else if (hotkey == "Meta+Shift+D") {
        mode = 2;
    } else if (hotkey == "Control+Space") {
        mode = 3;
    } else {
        log_line("set_hotkey: unknown hotkey '" + hotkey + "', defaulting to fn");
        mode = 0;
    }
    log_line("set_hotkey: '" + hotkey + "' → mode " + std::to_string(mode));
    // exchange clears FN_HELD and reports whether it was set in one step, so exactly one key-up
    // signal is sent for a hold begun under the old mode.
    if (FN_HELD.exchange(false)) send_fn_signal(2);
    COMBO_KEY_DOWN.store(false);
    HOTKEY_MODE.store(mode);
    // The mode is stored before regrab, so the running tap is reconfigured for the new choice.
    detail::regrab();
}

void start_fn_key_monitor(platform::Shell* app) {
    keep_app(app);
    detail::start_signal_worker();
    detail::start_tap_thread();
}

bool restart_fn_monitor(platform::Shell* app) {
    TAP_SIGNATURE_BLOCKED.store(false);
    // Checks trust without prompting; the blocked mark is already cleared, so a retry is allowed
    // even when no tap starts here.
    bool has_access = platform::key_tap_backend().is_trusted(false);
    log_line(std::string("restart_fn_monitor: has_access=") + support::log_bool(has_access) +
             ", tap_running=" + support::log_bool(TAP_RUNNING.load()));
    keep_app(app);
    detail::start_signal_worker();
    // The worker starts whether or not access exists, the tap only when trusted; an already
    // running tap thread makes this a no-op.
    if (has_access) detail::start_tap_thread();
    return has_access;
}

bool check_accessibility(bool prompt) {
    bool trusted = platform::key_tap_backend().is_trusted(prompt);
    // An untrusted answer clears the blocked mark, which lets the heartbeat retry once access is
    // granted.
    if (!trusted) TAP_SIGNATURE_BLOCKED.store(false);
    return trusted;
}

bool is_secure_input_active() { return platform::key_tap_backend().secure_input_active(); }

void create_and_run_tap() {
    // Whatever happens in here, a tap thread that ends no longer counts as running.
    struct EndOfTap {
        // The destructor also runs when run() or creation throws, so TAP_RUNNING never stays set
        // for a dead thread.
        ~EndOfTap() { TAP_RUNNING.store(false); }
    } end_of_tap;

    log_line("Creating CGEventTap: events_mask=0x1c00");
    auto created = platform::key_tap_backend().create(event_tap_callback);
    if (!created) {
        log_line("CGEventTap creation FAILED (Accessibility or Input Monitoring not granted for this binary)");
        log_line("key tap: " + created.error());
        TAP_SIGNATURE_BLOCKED.store(true);
        TAP_RUNNING.store(false);
        detail::emit(APP.load(), "accessibility-denied", nullptr);
        return;
    }
    // The tap is parked in the graveyard before its pointer is published, so any pointer loaded
    // from TAP_PTR refers to an object that is never freed.
    platform::KeyTap* tap = created->get();
    {
        std::lock_guard<std::mutex> lock(graveyard_mutex);
        graveyard().push_back(std::move(*created));
    }
    log_line("CGEventTap created successfully");
    // Published before regrab, so regrab finds this tap and configures it for the current mode.
    TAP_PTR.store(tap);
    TAP_SIGNATURE_BLOCKED.store(false);
    detail::regrab();
    log_line("CGEventTap enabled, entering CFRunLoopRun");
    tap->run();
    log_line("CFRunLoopRun returned (tap stopped)");
    // Clears TAP_PTR only if it still points at this tap, so a newer tap published meanwhile is
    // kept.
    platform::KeyTap* expected = tap;
    TAP_PTR.compare_exchange_strong(expected, nullptr);
}

platform::TapVerdict event_tap_callback(const platform::KeyEvent& event) {
    using platform::KeyEventType;
    using platform::TapVerdict;

    // A tap the backend reports as disabled is re-enabled at once and the event passes through.
    if (event.type == KeyEventType::tap_disabled) {
        if (platform::KeyTap* tap = TAP_PTR.load()) tap->enable();
        return TapVerdict::pass;
    }
    bool is_key = event.type == KeyEventType::key_down || event.type == KeyEventType::key_up;
    bool down = event.type == KeyEventType::key_down;
    // Ctrl+Super+V is handled before any hotkey mode: key-down starts one paste job per press, and
    // key-up re-arms. A V key-up without both modifiers also re-arms, so releasing Ctrl or Super
    // before V does not block the next paste.
    if (is_key && event.key == Key::v) {
        if ((event.modifiers & kPasteMask) == kPasteMask) {
            if (down) {
                bool expected = false;
                if (PASTE_LAST_ARMED.compare_exchange_strong(expected, true)) detail::start_paste_last_job();
            } else {
                PASTE_LAST_ARMED.store(false);
            }
            return TapVerdict::swallow;
        }
        if (!down) PASTE_LAST_ARMED.store(false);
    }

    uint8_t mode = HOTKEY_MODE.load();
    if (mode == 0) {
        // In fn mode only modifier changes matter: the fn bit sends key-down and its absence
        // key-up, with press and release dropping repeats; every event passes.
        if (event.type == KeyEventType::flags_changed) {
            if (event.modifiers & mod::fn) press();
            else release();
        }
        return TapVerdict::pass;
    }
    if (mode > 3) return TapVerdict::pass;

    // Mode 1 is Super+Shift+Space, 2 is Super+Shift+D, 3 is Control+Space. held needs every mask
    // bit but allows extra ones, so Super+Shift+Control counts as held in mode 1.
    platform::Modifiers mask = mode == 3 ? mod::control : kSuperShift;
    Key key = mode == 2 ? Key::d : Key::space;
    bool held = (event.modifiers & mask) == mask;

    // A modifier change re-presses only while the combination key is still down. Dropping a
    // modifier releases and forgets the key, so restoring the modifiers without a new key-down
    // does not resume recording.
    if (event.type == KeyEventType::flags_changed) {
        if (held) {
            if (COMBO_KEY_DOWN.load()) press();
            else release();
        } else {
            COMBO_KEY_DOWN.store(false);
            release();
        }
        return TapVerdict::pass;
    }
    // The key going down with the modifiers held starts a hold and is swallowed; without them it
    // passes and ends any hold. Its key-up is swallowed only when a hold was in progress.
    if (event.key == key) {
        if (down) {
            if (held) {
                COMBO_KEY_DOWN.store(true);
                press();
                return TapVerdict::swallow;
            }
            release();
            return TapVerdict::pass;
        }
        COMBO_KEY_DOWN.store(false);
        bool was_held = FN_HELD.load();
        release();
        return was_held ? TapVerdict::swallow : TapVerdict::pass;
    }
    // Any other key keeps the hold only while the modifiers and the combination key are still
    // down; otherwise it ends the hold.
    if (held && COMBO_KEY_DOWN.load()) press();
    else release();
    return TapVerdict::pass;
}

}  // namespace voxtrel::hotkey
