#pragma once
// Where the monitors, the pointer and the focused window are, for placing the pill.
//
// Coordinates here are "bottom-up": x as on the X11 root window, y growing upwards from the
// bottom edge of the primary monitor. The X11 (top-down) values are converted only inside this
// layer, so the placement rules above it work in one frame of reference. x11_screens.cpp reads
// GDK and the window manager's _NET_ACTIVE_WINDOW; FakeScreens (fake_screens.h) is scripted.
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "platform/shell/shell.h"

namespace voxtrel::platform {

struct Point {
    double x = 0, y = 0;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;  // (x, y) is the bottom-left corner
};

struct Screen {
    Rect frame;
    Rect visible_frame;  // the work area: without panels and docks
};

struct ScreenLayout {
    std::vector<Screen> screens;
    std::optional<size_t> main_screen;  // index into screens (the primary monitor)
    Point pointer;
    std::optional<Rect> focused_window;  // the active window's frame, when known
    // Top-down y of the primary monitor's bottom edge: bottom_up_y = flip_base - top_down_y.
    double flip_base = 0;
};

// Bottom-up rectangle → top-left window position on the X11 root window (what the shell takes).
Position to_window_position(const ScreenLayout& layout, const Rect& window);
// Top-down rectangle / pixel → bottom-up, given the layout's flip_base.
Rect rect_from_top_down(double flip_base, double x, double y, double width, double height);
Point pixel_from_top_down(double flip_base, double x, double y);

class Screens {
public:
    virtual ~Screens() = default;
    // Call on the GUI main thread.
    virtual ScreenLayout layout() = 0;
};

// The process-wide source: GDK/X11 unless a test installed another (nullptr restores it).
Screens& screens();
void set_screens(std::shared_ptr<Screens> replacement);

// The Linux implementation: the monitors and work areas GDK reports for the X11 display.
std::shared_ptr<Screens> make_x11_screens();

}  // namespace voxtrel::platform
