// XTest key events on a connection of our own, so that any thread can send them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/synthetic_keys/synthetic_keys.h"

namespace voxtrel::platform {
namespace {

// The V key's position in the evdev keymap, for layouts that have no Latin "v".
constexpr KeyCode kEvdevV = 55;

// Each object owns one display connection, opened by open and closed by close or the destructor.
// our_control_ carries the Control key chosen when the chord is pressed through to its release.
class XTestSyntheticKeys : public SyntheticKeys {
public:
    ~XTestSyntheticKeys() override { close(); }

    bool open() override {
        // Closing first means a second open drops the earlier connection instead of keeping both.
        close();
        display_ = XOpenDisplay(nullptr);
        if (!display_) return false;
        int event_base, error_base, major, minor;
        if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
            close();
            return false;
        }
        return true;
    }

    bool wait_for_modifier_release(std::chrono::milliseconds max_wait, const Waiter& wait) override {
        // Without a display no key can be held, so it reports the release at once.
        if (!display_) return true;
        const auto step = std::chrono::milliseconds(10);
        std::chrono::milliseconds waited{0};
        bool held = !held_modifiers().empty();
        while (held && waited < max_wait) {
            wait(step);
            waited += step;
            held = !held_modifiers().empty();
        }
        return !held;
    }

    int release_held_modifiers() override {
        if (!display_) return 0;
        std::vector<KeyCode> held = held_modifiers();
        for (KeyCode kc : held) XTestFakeKeyEvent(display_, kc, False, CurrentTime);
        // XSync waits until the server has handled the releases, so they take effect before the
        // chord's own events follow.
        if (!held.empty()) XSync(display_, False);
        return static_cast<int>(held.size());
    }

    bool send(SyntheticKey key, bool down) override {
        if (!display_) return false;
        KeyCode kc = 0;
        if (key == SyntheticKey::control) {
            if (!down) {
                kc = our_control_;
                our_control_ = 0;
                if (!kc) return true;  // both Control keys were held: we pressed none
            } else {
                kc = free_control();
                our_control_ = kc;
                // The user holds both Control keys, so Control is already down. Success here only
                // needs a Control keysym that maps to a keycode, and our_control_ stays 0, so the
                // later release sends nothing.
                if (!kc) return XKeysymToKeycode(display_, XK_Control_L) != 0;  // held anyway
            }
        } else {
            kc = XKeysymToKeycode(display_, XK_v);
            // A layout whose keymap has no "v" keysym still gets the key at that physical
            // position.
            if (!kc) kc = kEvdevV;
        }
        if (!kc) return false;
        if (!XTestFakeKeyEvent(display_, kc, down ? True : False, CurrentTime)) return false;
        // XFlush sends the event without waiting for the server to answer. close's XSync later
        // waits for everything sent.
        XFlush(display_);
        return true;
    }

    void close() override {
        if (!display_) return;
        XSync(display_, False);
        XCloseDisplay(display_);
        display_ = nullptr;
    }

private:
    // XQueryKeymap fills 32 bytes, one bit per keycode; for example, keycode 50 is bit 2 of byte
    // 6. Keycode 0, which means an unmapped keysym, never counts as down.
    bool is_down(const char keys[32], KeyCode kc) { return kc && (keys[kc / 8] & (1 << (kc % 8))); }

    std::vector<KeyCode> held_modifiers() {
        char keys[32];
        XQueryKeymap(display_, keys);
        std::vector<KeyCode> held;
        for (KeySym ks : {XK_Shift_L, XK_Shift_R, XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R, XK_Super_L, XK_Super_R}) {
            KeyCode kc = XKeysymToKeycode(display_, ks);
            // Two keysyms, such as Alt and Meta, can map to the same keycode, so each keycode is
            // listed once and released once.
            if (is_down(keys, kc) && std::find(held.begin(), held.end(), kc) == held.end()) held.push_back(kc);
        }
        return held;
    }

    // Left Control unless the user holds it, else Right Control; 0 when both are held.
    KeyCode free_control() {
        char keys[32];
        XQueryKeymap(display_, keys);
        for (KeySym ks : {XK_Control_L, XK_Control_R}) {
            KeyCode kc = XKeysymToKeycode(display_, ks);
            // A keysym without a keycode is skipped, so the other Control key is tried.
            if (kc && !is_down(keys, kc)) return kc;
        }
        return 0;
    }

    Display* display_ = nullptr;
    KeyCode our_control_ = 0;  // the Control key our chord pressed
};

}  // namespace

std::shared_ptr<SyntheticKeys> make_xtest_synthetic_keys() { return std::make_shared<XTestSyntheticKeys>(); }

}  // namespace voxtrel::platform
