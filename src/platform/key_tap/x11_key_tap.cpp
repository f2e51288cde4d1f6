// X11 key tap: XInput2 raw key events on the root window see every key press of every client
// (XTest-injected ones included) without taking anything away from the focused window. The
// combinations the hotkey must withhold are taken up front with passive grabs on the root
// (XGrabKey), because raw events cannot be withheld one by one. The grabs live on a second
// connection: while a grab is active the server sends raw events to everyone except the
// grabbing client, so the observing connection must not be the one that grabs.
// Our headers first: Xlib defines a `Status` macro that would break support::Status.
#include "platform/key_tap/key_tap.h"
#include "support/log.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace voxtrel::platform {
namespace {

using support::log_line;

// ---- Xlib error handling -------------------------------------------------------------------
// The protocol error handler is process-wide: ours records errors on our own connections (a
// grab another client already holds answers BadAccess) and hands the rest to whoever was
// installed before us (GDK in the application).

std::mutex handler_mutex;
std::set<Display*> our_displays;
XErrorHandler previous_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;
bool handler_installed = false;
std::atomic<int> grab_errors{0};

int on_x_error(Display* dpy, XErrorEvent* ev) {
    XErrorHandler prev;
    {
        std::lock_guard<std::mutex> lock(handler_mutex);
        if (our_displays.count(dpy)) {
            if (ev->request_code != 0) grab_errors.fetch_add(1);
            return 0;
        }
        prev = previous_handler;
    }
    return prev ? prev(dpy, ev) : 0;
}

// A lost connection of ours must not end the process (Xlib's default prints and exits): the
// handler returns, and the per-display exit handler marks the tap dead.
int on_x_io_error(Display* dpy) {
    XIOErrorHandler prev;
    {
        std::lock_guard<std::mutex> lock(handler_mutex);
        if (our_displays.count(dpy)) return 0;
        prev = previous_io_handler;
    }
    return prev ? prev(dpy) : 0;
}

void register_display(Display* dpy) {
    std::lock_guard<std::mutex> lock(handler_mutex);
    our_displays.insert(dpy);
    if (!handler_installed) {
        previous_handler = XSetErrorHandler(on_x_error);
        previous_io_handler = XSetIOErrorHandler(on_x_io_error);
        handler_installed = true;
    }
}

void unregister_display(Display* dpy) {
    std::lock_guard<std::mutex> lock(handler_mutex);
    our_displays.erase(dpy);
}

bool has_xinput2(Display* dpy, int* opcode) {
    int event = 0, error = 0, op = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &op, &event, &error)) return false;
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy, &major, &minor) != Success) return false;
    if (opcode) *opcode = op;
    return major > 2 || (major == 2 && minor >= 1);
}

bool has_property(Display* dpy, Window w, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, property, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &data) !=
        Success)
        return false;
    if (data) XFree(data);
    return type != None;
}

bool has_xtest(Display* dpy) {
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(dpy, &event, &error, &major, &minor);
}

// Instead of Xlib's default, which ends the process: the tap ends and the hotkey monitor
// starts a new one once the server is back.
void on_io_exit(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

// The root-window property that brackets our own synthetic keys (one per process, so two
// instances on one display keep their brackets apart): set while a scope is open, deleted at its
// end. The taps see its changes in the same stream as the key events, so the bracket holds
// exactly the events the server produced between the two changes.
std::string synthetic_marker_name() { return "_VOXTREL_SYNTHETIC_KEYS_" + std::to_string(::getpid()); }

bool is_modifier_keysym(KeySym ks) {
    switch (ks) {
        case XK_Shift_L:
        case XK_Shift_R:
        case XK_Control_L:
        case XK_Control_R:
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R:
        case XK_Super_L:
        case XK_Super_R:
        case XK_Hyper_L:
        case XK_Hyper_R:
        case XK_Caps_Lock:
        case XK_Num_Lock:
        case XK_ISO_Level3_Shift:
        case XK_Mode_switch:
            return true;
        default:
            return false;
    }
}

class X11KeyTap final : public KeyTap {
public:
    X11KeyTap(Display* dpy, Display* grab_dpy, std::unique_ptr<std::atomic<bool>> io_dead, int xi_opcode, int wake_read,
              int wake_write, Atom marker, bool synthetic, KeyTapCallback cb)
        : dpy_(dpy),
          grab_dpy_(grab_dpy),
          io_dead_(std::move(io_dead)),
          xi_opcode_(xi_opcode),
          wake_read_(wake_read),
          wake_write_(wake_write),
          marker_(marker),
          synthetic_(synthetic),
          callback_(std::move(cb)) {
        find_modifier_masks();
    }

    ~X11KeyTap() override {
        // A connection that hit an IO error is left alone: Xlib must not touch it again.
        if (!closed_) close_displays();
        close(wake_read_);
        close(wake_write_);
    }

    void run() override {
        loop_thread_.store(std::this_thread::get_id());
        running_.store(true);
        apply_pending();
        while (!stop_.load() && !io_dead_->load()) {
            while (!io_dead_->load() && XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                handle(ev);
            }
            while (!io_dead_->load() && XPending(grab_dpy_) > 0) {  // the grabbed keys themselves
                XEvent ev;
                XNextEvent(grab_dpy_, &ev);
                if (ev.type == KeyPress) hold_withheld_key(ev.xkey.keycode);
            }
            if (io_dead_->load() || stop_.load()) break;
            pollfd fds[3] = {
                {ConnectionNumber(dpy_), POLLIN, 0}, {ConnectionNumber(grab_dpy_), POLLIN, 0}, {wake_read_, POLLIN, 0}};
            int n = poll(fds, 3, 1000);
            if (n > 0 && (fds[2].revents & POLLIN)) {
                char buf[64];
                while (read(wake_read_, buf, sizeof buf) > 0) {}
                apply_pending();
            }
        }
        if (io_dead_->load()) log_line("key tap: the X server connection was lost");
        // The tap object outlives its thread (the hotkey monitor keeps ended taps), so the
        // connections, and with them the grabs, go now.
        running_.store(false);
        close_displays();
        std::lock_guard<std::mutex> lock(mutex_);
        applied_cv_.notify_all();
    }

    void stop() override {
        stop_.store(true);
        wake();
    }

    void configure(const TapConfig& config) override {
        uint64_t generation;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = config;
            generation = ++generation_;
        }
        if (running_.load() && std::this_thread::get_id() == loop_thread_.load()) {
            apply_pending();
            return;
        }
        wake();
        // Callers (set_hotkey) expect the new grabs to hold when this returns.
        std::unique_lock<std::mutex> lock(mutex_);
        applied_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return applied_ >= generation || !running_.load(); });
    }

    void enable() override {}  // raw events are never switched off by the server

private:
    void close_displays() {
        closed_ = true;
        for (Display* d : {dpy_, grab_dpy_}) {
            unregister_display(d);
            if (!io_dead_->load()) XCloseDisplay(d);
        }
    }

    void wake() {
        char c = 1;
        [[maybe_unused]] ssize_t r = write(wake_write_, &c, 1);
    }

    void find_modifier_masks() {
        XModifierKeymap* map = XGetModifierMapping(dpy_);
        if (!map) return;
        for (int mod = 0; mod < 8; ++mod) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                KeyCode kc = map->modifiermap[mod * map->max_keypermod + k];
                if (!kc) continue;
                KeySym ks = XkbKeycodeToKeysym(dpy_, kc, 0, 0);
                if (ks == XK_Super_L || ks == XK_Super_R) super_mask_ = 1u << mod;
                if (ks == XK_Alt_L || ks == XK_Alt_R) alt_mask_ = 1u << mod;
            }
        }
        XFreeModifiermap(map);
    }

    // 0 for a key that names no single X key (none, other).
    KeyCode x_keycode(Key key) const {
        switch (key) {
            case Key::space:
                return XKeysymToKeycode(dpy_, XK_space);
            case Key::d:
                return XKeysymToKeycode(dpy_, XK_d);
            case Key::v:
                return XKeysymToKeycode(dpy_, XK_v);
            case Key::none:
            case Key::other:
                break;
        }
        return 0;
    }

    static Key our_key(KeySym ks) {
        switch (ks) {
            case XK_space:
                return Key::space;
            case XK_d:
            case XK_D:
                return Key::d;
            case XK_v:
            case XK_V:
                return Key::v;
            default:
                return Key::other;
        }
    }

    // Passive grabs for exactly the configured combinations: the key under its modifiers and
    // every combination of further modifiers (CapsLock and NumLock included), so the focused
    // window never receives it whatever else is held.
    void apply_pending() {
        TapConfig config;
        uint64_t generation;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            config = pending_;
            generation = generation_;
        }
        if (generation != applied_local_) {
            Window root = DefaultRootWindow(grab_dpy_);
            for (auto [kc, mods] : grabbed_) XUngrabKey(grab_dpy_, kc, mods, root);
            grabbed_.clear();
            grab_errors.store(0);
            for (const KeyCombo& combo : config.swallow) {
                KeyCode kc = x_keycode(combo.key);
                unsigned required = 0;
                bool possible = kc != 0;
                if (combo.required & modifier::shift) required |= ShiftMask;
                if (combo.required & modifier::control) required |= ControlMask;
                if (combo.required & modifier::alt) required |= alt_mask_;
                if (combo.required & modifier::super) required |= super_mask_;
                if (combo.required & modifier::fn) possible = false;  // no X modifier
                if (!possible) continue;
                unsigned others = 0xFFu & ~required;
                // every subset of the other modifier bits
                for (unsigned extra = others;; extra = (extra - 1) & others) {
                    XGrabKey(grab_dpy_, kc, required | extra, root, False, GrabModeAsync, GrabModeAsync);
                    grabbed_.emplace_back(kc, required | extra);
                    if (extra == 0) break;
                }
            }
            XSync(grab_dpy_, False);
            if (grab_errors.load() > 0)
                log_line("key tap: some key combinations are taken by another program (" +
                         std::to_string(grab_errors.load()) + " grabs refused)");
            current_ = std::move(config);
            applied_local_ = generation;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        applied_ = generation;
        applied_cv_.notify_all();
    }

    // A combination key has been withheld. The keyboard grab its press started would keep every
    // later key from the focused window until the key goes up, our own paste included, so it
    // ends at once. Until the key is released it stays withheld under any modifiers: a paste
    // lifts the held hotkey's modifiers for its Ctrl+V, and the key's auto-repeat must not then
    // type into the window. V is left out: our paste sends it.
    void hold_withheld_key(KeyCode kc) {
        XUngrabKeyboard(grab_dpy_, CurrentTime);
        if (kc != x_keycode(Key::v) && held_withheld_ != kc) {
            if (held_withheld_) release_withheld_key();
            XGrabKey(grab_dpy_, kc, AnyModifier, DefaultRootWindow(grab_dpy_), False, GrabModeAsync, GrabModeAsync);
            held_withheld_ = kc;
        }
        XFlush(grab_dpy_);
    }

    // The held key went up: back to the configured grabs (ungrabbing under AnyModifier took
    // the key's configured ones too).
    void release_withheld_key() {
        XUngrabKey(grab_dpy_, held_withheld_, AnyModifier, DefaultRootWindow(grab_dpy_));
        held_withheld_ = 0;
        applied_local_ = 0;
        apply_pending();
    }

    Modifiers modifiers() const {
        Modifiers f = 0;
        for (KeySym ks : down_syms_) {
            switch (ks) {
                case XK_Shift_L:
                case XK_Shift_R:
                    f |= modifier::shift;
                    break;
                case XK_Control_L:
                    f |= modifier::control;
                    break;
                case XK_Control_R:
                    f |= current_.right_control_is_fn ? modifier::fn : modifier::control;
                    break;
                case XK_Alt_L:
                case XK_Alt_R:
                case XK_Meta_L:
                case XK_Meta_R:
                    f |= modifier::alt;
                    break;
                case XK_Super_L:
                case XK_Super_R:
                    f |= modifier::super;
                    break;
                default:
                    break;
            }
        }
        return f;
    }

    // Whether a device is an XTest keyboard (each master keyboard has one); asked once per device.
    bool is_xtest_keyboard(int deviceid) {
        auto known = xtest_devices_.find(deviceid);
        if (known != xtest_devices_.end()) return known->second;
        int n = 0;
        bool xtest = false;
        if (XIDeviceInfo* info = XIQueryDevice(dpy_, deviceid, &n)) {
            xtest = n > 0 && info[0].use == XISlaveKeyboard && info[0].name && std::strstr(info[0].name, "XTEST");
            XIFreeDeviceInfo(info);
        }
        xtest_devices_[deviceid] = xtest;
        return xtest;
    }

    void handle(XEvent& ev) {
        if (ev.type == PropertyNotify) {
            if (ev.xproperty.atom == marker_) synthetic_ = ev.xproperty.state == PropertyNewValue;
            return;
        }
        if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) return;  // grabbed keys end here too
        if (!XGetEventData(dpy_, &ev.xcookie)) return;
        int type = ev.xcookie.evtype;
        auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
        int keycode = raw->detail;
        int source = raw->sourceid;
        XFreeEventData(dpy_, &ev.xcookie);
        if (type != XI_RawKeyPress && type != XI_RawKeyRelease) return;
        // Our own paste chord and the modifiers released for it: neither presses nor releases
        // may reach the hotkey logic, or a release would end a recording the user still holds.
        if (synthetic_ && is_xtest_keyboard(source)) return;
        bool press = type == XI_RawKeyPress;
        KeySym ks = XkbKeycodeToKeysym(dpy_, KeyCode(keycode), 0, 0);
        bool modifier = is_modifier_keysym(ks);

        KeyEvent out;
        if (press) {
            bool repeat = !down_keys_.insert(keycode).second;
            if (repeat && modifier) return;  // modifiers do not repeat their flags change
        } else {
            if (held_withheld_ && keycode == held_withheld_) release_withheld_key();
            // A release of a key we never saw go down (a synthetic press we ignored, or one
            // pressed before the tap started) changes nothing. Our synthetic releases of keys
            // the user holds were ignored above, so the user's real release still counts.
            if (!down_keys_.erase(keycode)) return;
        }
        rebuild_syms();
        out.modifiers = modifiers();
        if (modifier) {
            out.type = KeyEventType::flags_changed;
        } else {
            out.type = press ? KeyEventType::key_down : KeyEventType::key_up;
            out.key = our_key(ks);
        }
        callback_(out);  // the verdict is decided up front by the grabs
    }

    void rebuild_syms() {
        down_syms_.clear();
        for (int kc : down_keys_) down_syms_.insert(XkbKeycodeToKeysym(dpy_, KeyCode(kc), 0, 0));
    }

    Display* dpy_;       // observes raw events
    Display* grab_dpy_;  // holds the grabs
    std::unique_ptr<std::atomic<bool>> io_dead_;
    int xi_opcode_;
    int wake_read_, wake_write_;
    Atom marker_;
    bool synthetic_;                     // loop thread: inside our synthetic-keys bracket
    std::map<int, bool> xtest_devices_;  // loop thread
    KeyTapCallback callback_;
    unsigned super_mask_ = Mod4Mask;
    unsigned alt_mask_ = Mod1Mask;

    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<std::thread::id> loop_thread_{};
    bool closed_ = false;  // loop thread, or the destructor of a tap that never ran

    std::mutex mutex_;
    std::condition_variable applied_cv_;
    TapConfig pending_;
    uint64_t generation_ = 0;
    uint64_t applied_ = 0;

    // Loop thread only.
    uint64_t applied_local_ = 0;
    KeyCode held_withheld_ = 0;  // a withheld key still down, grabbed under any modifiers
    TapConfig current_;
    std::vector<std::pair<KeyCode, unsigned>> grabbed_;
    std::set<int> down_keys_;
    std::set<KeySym> down_syms_;
};

class X11Backend final : public KeyTapBackend {
public:
    support::Result<std::unique_ptr<KeyTap>> create(KeyTapCallback callback) override {
        const char* name = getenv("DISPLAY");
        std::string display_name = name && *name ? name : "(DISPLAY is not set)";
        auto io_dead = std::make_unique<std::atomic<bool>>(false);
        Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) return support::err("cannot open the X display " + display_name);
        register_display(dpy);
        XSetIOErrorExitHandler(dpy, on_io_exit, io_dead.get());
        auto give_up = [&](Display* d) {
            unregister_display(d);
            if (!io_dead->load()) XCloseDisplay(d);
        };
        int opcode = 0;
        if (!has_xinput2(dpy, &opcode) || !has_xtest(dpy)) {
            give_up(dpy);
            return support::err("the X server does not offer XInput 2.1 and XTest");
        }
        Display* grab_dpy = XOpenDisplay(nullptr);
        if (!grab_dpy) {
            give_up(dpy);
            return support::err("cannot open the X display " + display_name);
        }
        register_display(grab_dpy);
        XSetIOErrorExitHandler(grab_dpy, on_io_exit, io_dead.get());
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            give_up(grab_dpy);
            give_up(dpy);
            return support::err("cannot create the key tap's wake-up pipe");
        }
        Window root = DefaultRootWindow(dpy);
        unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {0};
        XISetMask(mask, XI_RawKeyPress);
        XISetMask(mask, XI_RawKeyRelease);
        XIEventMask em{XIAllMasterDevices, int(sizeof mask), mask};
        XISelectEvents(dpy, root, &em, 1);
        // The synthetic-keys bracket arrives as property changes on the root window.
        Atom marker = XInternAtom(dpy, synthetic_marker_name().c_str(), False);
        XSelectInput(dpy, root, PropertyChangeMask);
        bool synthetic = has_property(dpy, root, marker);  // a scope already open
        XSync(dpy, False);
        auto tap = std::make_unique<X11KeyTap>(dpy, grab_dpy, std::move(io_dead), opcode, fds[0], fds[1], marker,
                                               synthetic, std::move(callback));
        return support::Result<std::unique_ptr<KeyTap>>(std::unique_ptr<KeyTap>(std::move(tap)));
    }

    // An X server offers the extensions it started with for as long as it runs, and the app does
    // not outlive its display: once a server has them, the answer for that display is kept rather
    // than a connection opened for each check (the permission view asks every few seconds).
    bool is_trusted(bool /*prompt: X11 has no permission prompt*/) override {
        const char* name = getenv("DISPLAY");
        std::string display = name ? name : "";
        {
            std::lock_guard<std::mutex> lock(trusted_mutex_);
            if (trusted_display_ && *trusted_display_ == display) return true;
        }
        Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) return false;
        bool ok = has_xinput2(dpy, nullptr) && has_xtest(dpy);
        XCloseDisplay(dpy);
        if (ok) {
            std::lock_guard<std::mutex> lock(trusted_mutex_);
            trusted_display_ = display;
        }
        return ok;
    }

    bool secure_input_active() override { return false; }  // X11 has no such system-wide flag

    // On a connection of our own; the round trip makes the server handle the change before
    // anything the caller sends afterwards (begin) or after everything it sent before (end).
    void mark_synthetic_keys(bool active) override {
        static std::mutex marker_mutex;
        static Display* marker_display = nullptr;  // kept for the life of the process
        static Atom marker_atom = None;
        std::lock_guard<std::mutex> lock(marker_mutex);
        if (!marker_display) {
            marker_display = XOpenDisplay(nullptr);
            if (!marker_display) return;
            register_display(marker_display);
            marker_atom = XInternAtom(marker_display, synthetic_marker_name().c_str(), False);
        }
        Window root = DefaultRootWindow(marker_display);
        if (active) {
            long one = 1;
            XChangeProperty(marker_display, root, marker_atom, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&one), 1);
        } else {
            XDeleteProperty(marker_display, root, marker_atom);
        }
        XSync(marker_display, False);
    }

private:
    std::mutex trusted_mutex_;
    std::optional<std::string> trusted_display_;  // the display found to have what the tap needs
};

}  // namespace

std::shared_ptr<KeyTapBackend> make_x11_key_tap_backend() { return std::make_shared<X11Backend>(); }

}  // namespace voxtrel::platform
