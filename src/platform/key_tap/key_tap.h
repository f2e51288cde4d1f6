#pragma once
// Global keyboard observation for the hotkey: a tap that runs on a thread of its own, hands
// every key event to one callback and can keep chosen combinations away from the focused
// application. x11_key_tap.cpp is the X11 implementation (XInput2 raw events + passive key
// grabs); fake_key_tap.h is the scriptable one for tests.
//
// Events name modifiers and keys in terms of our own; only the X11 implementation knows
// keysyms and modifier masks, so the hotkey logic does not depend on the keyboard layout.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "support/result.h"

namespace voxtrel::platform {

// The modifier keys held at an event, as bits of a Modifiers value.
using Modifiers = uint32_t;
namespace modifier {
inline constexpr Modifiers shift = 1u << 0;
inline constexpr Modifiers control = 1u << 1;
inline constexpr Modifiers alt = 1u << 2;
inline constexpr Modifiers super = 1u << 3;
inline constexpr Modifiers fn = 1u << 4;  // Right Control while it stands in for fn
}  // namespace modifier

// The keys the hotkeys name; every other key is `other`.
enum class Key : uint8_t { none, space, d, v, other };

enum class KeyEventType {
    key_down,
    key_up,
    flags_changed,  // a modifier key went down or up; `flags` is the state after it
    tap_disabled,   // the tap stopped delivering; the callback may call enable()
};

struct KeyEvent {
    KeyEventType type = KeyEventType::key_down;
    Modifiers modifiers = 0;  // held when the event happened
    Key key = Key::none;      // none for flags_changed / tap_disabled
};

enum class TapVerdict { pass, swallow };

using KeyTapCallback = std::function<TapVerdict(const KeyEvent&)>;

// One key under a modifier mask; any further modifiers still match.
struct KeyCombo {
    Key key = Key::none;
    Modifiers required = 0;
};

struct TapConfig {
    // Right Control reports modifier::fn instead of modifier::control.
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
    // Brackets our own synthetic keys (see SyntheticKeysScope) in the stream of events the taps
    // read. Called in pairs, never nested.
    virtual void mark_synthetic_keys(bool /*active*/) {}
};

// The process-wide backend: X11 unless a test installed another.
KeyTapBackend& key_tap_backend();
void set_key_tap_backend(std::shared_ptr<KeyTapBackend> replacement);  // nullptr restores X11

// XInput2 raw events observe, passive grabs withhold (x11_key_tap.cpp).
std::shared_ptr<KeyTapBackend> make_x11_key_tap_backend();

// Our own synthetic keys (the paste's Ctrl+V and the modifiers it releases) must not be read as
// user input. The injector holds a SyntheticKeysScope from before it opens its key source until
// that source has delivered everything and closed. The X11 tap then ignores the key events that
// came from the XTest device inside that bracket, in the order the server delivered them, so
// the user's own keyboard is never ignored and neither are XTest keys outside the bracket
// (xdotool, a remote desktop).
void begin_synthetic_keys();
void end_synthetic_keys();
bool synthetic_keys_active();  // a scope is open
class SyntheticKeysScope {
public:
    SyntheticKeysScope() { begin_synthetic_keys(); }
    ~SyntheticKeysScope() { end_synthetic_keys(); }
    SyntheticKeysScope(const SyntheticKeysScope&) = delete;
    SyntheticKeysScope& operator=(const SyntheticKeysScope&) = delete;
};

}  // namespace voxtrel::platform
