// Monitors and pointer from GDK, the active window from the window manager's _NET_ACTIVE_WINDOW
// (or, with no window manager, the X input focus).
// Our headers first: Xlib defines a macro named Status.
#include "platform/screens/screens.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <mutex>

namespace voxtrel::platform {

namespace {

// Climbs from a window to its ancestor directly below the root, which is the frame when a window
// manager reparents its clients. Returns None when a query fails or when w is the root or None.
Window top_level_of(Display* d, Window w) {
    Window root = DefaultRootWindow(d);
    while (w != None && w != root) {
        Window r, parent;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, w, &r, &parent, &children, &n)) return None;
        // The child list comes back allocated even though only the parent is used, so it is freed
        // here.
        if (children) XFree(children);
        if (parent == root) return w;
        w = parent;
    }
    return None;
}

Window active_window(Display* d) {
    // only_if_exists is True: when no client has created the atom, there is no active-window
    // property to read, and the X input focus is used instead.
    Atom prop = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
    if (prop != None) {
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads one 32-bit item, at offset 0, of the root window's property, asking for type
        // WINDOW.
        if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                               &data) == Success &&
            data) {
            // Xlib hands format-32 items back as longs, which is what a Window is. Anything other
            // than exactly one such item counts as no window.
            Window w = (n == 1 && format == 32) ? *reinterpret_cast<Window*>(data) : None;
            XFree(data);
            if (w != None) return w;
        }
    }
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // None and PointerRoot name no window, so there is nothing to climb from.
    if (focus == None || focus == PointerRoot) return None;
    return top_level_of(d, focus);
}

class X11Screens : public Screens {
public:
    ScreenLayout layout() override {
        ScreenLayout out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        int n = gdk_display_get_n_monitors(display);
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        // The primary monitor, or else the first; flip_base and the scale both come from it.
        GdkMonitor* base = primary ? primary : (n > 0 ? gdk_display_get_monitor(display, 0) : nullptr);
        int scale = 1;
        if (base) {
            GdkRectangle g;
            gdk_monitor_get_geometry(base, &g);
            // The bottom edge of that monitor in top-down coordinates. For a primary at y 0 that
            // is 1080 high, flip_base is 1080, and pointer row 0 becomes bottom-up y 1079.
            out.flip_base = g.y + g.height;
            // Kept at 1 or more, because the focused frame's X11 values are divided by it.
            scale = std::max(1, gdk_monitor_get_scale_factor(base));
        }
        for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle g, w;
            gdk_monitor_get_geometry(m, &g);
            gdk_monitor_get_workarea(m, &w);
            out.screens.push_back(Screen{rect_from_top_down(out.flip_base, g.x, g.y, g.width, g.height),
                                         rect_from_top_down(out.flip_base, w.x, w.y, w.width, w.height)});
            // main_screen stays empty when GDK reports no primary monitor, even though flip_base
            // then came from monitor 0.
            if (m == primary) out.main_screen = static_cast<size_t>(i);
        }
        if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
            if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
                int px = 0, py = 0;
                gdk_device_get_position(pointer, nullptr, &px, &py);
                out.pointer = pixel_from_top_down(out.flip_base, px, py);
            }
        }
        // Only an X11 display has an _NET_ACTIVE_WINDOW to read; elsewhere focused_window stays
        // empty.
        if (GDK_IS_X11_DISPLAY(display)) out.focused_window = focused_frame(display, out.flip_base, scale);
        return out;
    }

private:
    static std::optional<Rect> focused_frame(GdkDisplay* display, double flip_base, int scale) {
        Display* d = gdk_x11_display_get_xdisplay(display);
        // The window can vanish between the calls: its errors are expected, not fatal.
        gdk_x11_display_error_trap_push(display);
        std::optional<Rect> frame;
        Window w = active_window(d);
        XWindowAttributes attrs;
        // Only a viewable window yields a frame; its origin is then translated into root-window
        // coordinates.
        if (w != None && XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) {
            int rx = 0, ry = 0;
            Window child;
            // X11 reports device pixels and GDK reports application pixels. At scale 2, a window
            // at (200, 100) sized 800 × 600 becomes (100, 50) sized 400 × 300 before the flip.
            if (XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &rx, &ry, &child) && attrs.width > 0 &&
                attrs.height > 0)
                frame = rect_from_top_down(flip_base, double(rx) / scale, double(ry) / scale,
                                           double(attrs.width) / scale, double(attrs.height) / scale);
        }
        gdk_x11_display_error_trap_pop_ignored(display);
        return frame;
    }
};

}  // namespace

std::shared_ptr<Screens> make_x11_screens() { return std::make_shared<X11Screens>(); }

}  // namespace voxtrel::platform
