#pragma once
// Synthetic key presses sent to whichever window has the keyboard focus (the paste's Ctrl+V).
// xtest_synthetic_keys.cpp sends them through the X server's XTest extension;
// FakeSyntheticKeys (fake_synthetic_keys.h) records them for tests.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace voxtrel::platform {

enum class SyntheticKey { control, v };

using Waiter = std::function<void(std::chrono::milliseconds)>;

class SyntheticKeys {
public:
    virtual ~SyntheticKeys() = default;
    // Opens the source of the events; false when there is none (no X display, no XTest).
    virtual bool open() = 0;
    // Shift, Alt or Super still held (the user's own shortcut, or a combination hotkey held for
    // the next recording) would turn our Ctrl+V into another chord, or into our own grabbed
    // shortcut. A held Control leaves Ctrl+V as it is and is not waited for.
    // Polls through `wait` up to `max_wait` for their release; true when none is held any more.
    virtual bool wait_for_modifier_release(std::chrono::milliseconds max_wait, const Waiter& wait) = 0;
    // Releases those still held; answers how many.
    virtual int release_held_modifiers() = 0;
    // One key event; false when it could not be made. Control goes down on a Control key the
    // user is not holding, so the user letting go of theirs cannot drop it from our chord, and
    // the release lets go of that same key.
    virtual bool send(SyntheticKey key, bool down) = 0;
    // Delivers what was sent and closes the source.
    virtual void close() = 0;
};

// The process-wide sender: XTest unless a test installed another (nullptr restores it).
SyntheticKeys& synthetic_keys();
void set_synthetic_keys(std::shared_ptr<SyntheticKeys> replacement);

// The Linux implementation: XTest key events on the default display.
std::shared_ptr<SyntheticKeys> make_xtest_synthetic_keys();

}  // namespace voxtrel::platform
