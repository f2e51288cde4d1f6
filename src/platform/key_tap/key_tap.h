#pragma once
// Global keyboard observation for the hotkey: a tap that runs on a thread of its own, hands
// every key event to one callback and can keep chosen combinations away from the focused
// application. x11_key_tap.cpp is the X11 implementation (XInput2 raw events + passive key
// grabs); fake_key_tap.h is the scriptable one for tests.
//
// Events carry the hotkey module's own flag bits and key codes (they are independent of the
// keyboard layout's codes), so the hotkey logic is the same on every backend.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "support/result.h"

namespace voxtrel::platform {

namespace key_flags {
constexpr uint64_t shift = 0x20000;
constexpr uint64_t control = 0x40000;
constexpr uint64_t option = 0x80000;            // Alt
constexpr uint64_t command = 0x100000;          // Super
constexpr uint64_t secondary_fn = 0x800000;     // fn (Right Control in fn mode)
}  // namespace key_flags

namespace key_codes {
constexpr uint32_t d = 2;
constexpr uint32_t v = 9;
constexpr uint32_t space = 49;
// Keys without a code of their own get this base plus the X keycode, so they never collide.
constexpr uint32_t other_base = 0x10000;
}  // namespace key_codes

enum class KeyEventType {
    key_down,
    key_up,
    flags_changed,  // a modifier key went down or up; `flags` is the state after it
    tap_disabled,   // the tap stopped delivering; the callback may call enable()
};

struct KeyEvent {
    KeyEventType type = KeyEventType::key_down;
    uint64_t flags = 0;     // key_flags bits held when the event happened
    uint32_t key_code = 0;  // key_codes value; 0 for flags_changed / tap_disabled
};

enum class TapVerdict { pass, swallow };

using KeyTapCallback = std::function<TapVerdict(const KeyEvent&)>;

// One key under a modifier mask; any further modifiers still match.
struct KeyCombo {
    uint32_t key_code = 0;
    uint64_t required_flags = 0;
};

struct TapConfig {
    // Right Control reports key_flags::secondary_fn instead of key_flags::control.
    bool right_control_is_fn = false;
    // Exactly the combinations the callback may swallow. Backends that cannot withhold single
    // events (X11) keep these away from the focused application up front.
    std::vector<KeyCombo> swallow;
};

class KeyTap {
public:
    virtual ~KeyTap() = default;
    // Delivers events to the callback on the calling thread until the tap ends (its source
    // went away or stop() was called). Call once.
    virtual void run() = 0;
    virtual void stop() = 0;
    // Applies a new configuration; callable from any thread, before or during run().
    virtual void configure(const TapConfig& config) = 0;
    // Re-enables delivery after a tap_disabled notification.
    virtual void enable() = 0;
};

class KeyTapBackend {
public:
    virtual ~KeyTapBackend() = default;
    virtual support::Result<std::unique_ptr<KeyTap>> create(KeyTapCallback callback) = 0;
    // Whether the process may observe and inject keys; `prompt` asks the system to offer the
    // permission where it has such a prompt.
    virtual bool is_trusted(bool prompt) = 0;
    // Whether some application has secure keyboard entry on (the tap is then blind).
    virtual bool secure_input_active() = 0;
};

// The process-wide backend: X11 unless a test installed another (nullptr restores X11). Not owned.
KeyTapBackend& key_tap_backend();
void set_key_tap_backend(KeyTapBackend* replacement);

// Our own synthetic key chords (the paste's Ctrl+V) must not be read as user input. The
// injector holds a SyntheticKeysScope while it sends them; key presses that arrive meanwhile
// (and very shortly after) are ignored by the tap.
void begin_synthetic_keys();
void end_synthetic_keys();
bool synthetic_keys_active();
class SyntheticKeysScope {
public:
    SyntheticKeysScope() { begin_synthetic_keys(); }
    ~SyntheticKeysScope() { end_synthetic_keys(); }
    SyntheticKeysScope(const SyntheticKeysScope&) = delete;
    SyntheticKeysScope& operator=(const SyntheticKeysScope&) = delete;
};

}  // namespace voxtrel::platform
