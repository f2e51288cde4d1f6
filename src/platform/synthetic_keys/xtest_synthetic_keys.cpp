// XTest key events on a connection of our own, so that any thread can send them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <mutex>

#include "platform/synthetic_keys/synthetic_keys.h"

namespace voxtrel::platform {
namespace {

// The V key's position in the evdev keymap, for layouts that have no Latin "v".
constexpr KeyCode kEvdevV = 55;

class XTestSyntheticKeys : public SyntheticKeys {
public:
    ~XTestSyntheticKeys() override { close(); }

    bool open() override {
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

    int release_held_modifiers(std::chrono::milliseconds max_wait, const Waiter& wait) override {
        if (!display_) return 0;
        const auto step = std::chrono::milliseconds(10);
        std::chrono::milliseconds waited{0};
        std::vector<KeyCode> held = held_modifiers();
        while (!held.empty() && waited < max_wait) {
            wait(step);
            waited += step;
            held = held_modifiers();
        }
        for (KeyCode kc : held) XTestFakeKeyEvent(display_, kc, False, CurrentTime);
        if (!held.empty()) XSync(display_, False);
        return static_cast<int>(held.size());
    }

    bool send(SyntheticKey key, bool down) override {
        if (!display_) return false;
        KeyCode kc = 0;
        if (key == SyntheticKey::control) {
            kc = XKeysymToKeycode(display_, XK_Control_L);
        } else {
            kc = XKeysymToKeycode(display_, XK_v);
            if (!kc) kc = kEvdevV;
        }
        if (!kc) return false;
        if (!XTestFakeKeyEvent(display_, kc, down ? True : False, CurrentTime)) return false;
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
    std::vector<KeyCode> held_modifiers() {
        char keys[32];
        XQueryKeymap(display_, keys);
        std::vector<KeyCode> held;
        for (KeySym ks : {XK_Control_L, XK_Control_R, XK_Super_L, XK_Super_R}) {
            KeyCode kc = XKeysymToKeycode(display_, ks);
            if (kc && (keys[kc / 8] & (1 << (kc % 8)))) held.push_back(kc);
        }
        return held;
    }

    Display* display_ = nullptr;
};

}  // namespace

std::shared_ptr<SyntheticKeys> make_xtest_synthetic_keys() { return std::make_shared<XTestSyntheticKeys>(); }

}  // namespace voxtrel::platform
