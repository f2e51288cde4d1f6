/*
 * Computes the pill's frame from a screen layout with no display involved. choose_pill_target
 * picks a screen and an anchor point, trying the pointer first, then the focused window, then the
 * main or first screen. pill_origin turns that screen's visible frame and anchor into a
 * bottom-left corner kept inside the screen margins. place_pill chains the two.
 */
#include "hotkey/pill_geometry.h"

#include <algorithm>

namespace voxtrel::hotkey {
namespace {

using platform::Point;
using platform::Rect;

// Upper edges excluded, so two adjacent screens never both contain a point.
bool contains(const Rect& r, Point p) {
    // Example: a screen at x=0 with width 1920 does not contain x=1920, which belongs to a
    // neighbour starting there.
    return r.x <= p.x && p.x < r.x + r.width && r.y <= p.y && p.y < r.y + r.height;
}

// Screens are tried in list order, and the first one containing the point wins.
std::optional<size_t> screen_at(const platform::ScreenLayout& layout, Point p) {
    for (size_t i = 0; i < layout.screens.size(); ++i)
        if (contains(layout.screens[i].frame, p)) return i;
    return std::nullopt;
}

// Example: the centre of (0,0,1920,1080) is (960,540).
Point centre(const Rect& r) { return Point{r.x + r.width / 2, r.y + r.height / 2}; }

}  // namespace

std::optional<Rect> screen_union_frame(const std::vector<platform::Screen>& screens) {
    if (screens.empty()) return std::nullopt;
    const Rect& f = screens.front().frame;
    // Seeded from the first screen so no infinity sentinels are needed.
    double min_x = f.x, min_y = f.y, max_x = f.x + f.width, max_y = f.y + f.height;
    for (const auto& s : screens) {
        min_x = std::min(min_x, s.frame.x);
        min_y = std::min(min_y, s.frame.y);
        max_x = std::max(max_x, s.frame.x + s.frame.width);
        max_y = std::max(max_y, s.frame.y + s.frame.height);
    }
    // Example: (0,0,1920,1080) and (1920,200,1280,1024) give (0,0,3200,1224).
    return Rect{min_x, min_y, max_x - min_x, max_y - min_y};
}

PillTarget choose_pill_target(const platform::ScreenLayout& layout) {
    auto target = [&](size_t i, Point anchor) { return PillTarget{i, layout.screens[i].visible_frame, anchor}; };
    std::optional<Rect> all = screen_union_frame(layout.screens);
    // Mirrors y inside the union: flipped y = all.y + all.height - y. With a union at y 0 and
    // height 1080, y 100 becomes 980. It is only called after all is checked.
    auto flipped = [&](Point p) { return Point{p.x, all->y + all->height - p.y}; };

    // Try a point as it is, then flipped.
    auto locate = [&](Point p) -> std::optional<PillTarget> {
        if (auto i = screen_at(layout, p)) return target(*i, p);
        if (all) {
            Point f = flipped(p);
            if (auto i = screen_at(layout, f)) return target(*i, f);
        }
        return std::nullopt;
    };

    if (auto t = locate(layout.pointer)) return *t;
    // A focused window of zero width or height is skipped rather than located.
    if (layout.focused_window && layout.focused_window->width > 0 && layout.focused_window->height > 0)
        if (auto t = locate(centre(*layout.focused_window))) return *t;
    // An out-of-range main_screen index is ignored, and the rule falls through to the first
    // screen.
    if (layout.main_screen && *layout.main_screen < layout.screens.size())
        return target(*layout.main_screen, centre(layout.screens[*layout.main_screen].frame));
    if (!layout.screens.empty()) return target(0, centre(layout.screens[0].frame));
    // Reached only with no screens: a nominal 1920x1080 frame at the origin, with the screen left
    // empty.
    return PillTarget{std::nullopt, Rect{0, 0, 1920, 1080}, layout.pointer};
}

Point pill_origin(const Rect& v, Point anchor, uint8_t position_type) {
    // Fixed bottom mode centres the pill and sits it 18 above the visible frame's bottom edge. For
    // v=(0,40,1920,1040) this gives (720,58).
    if (position_type == 1) return Point{v.x + (v.width - PILL_WIDTH) / 2, v.y + PILL_SCREEN_MARGIN};

    double min_x = v.x + PILL_SCREEN_MARGIN;
    double max_x = v.x + v.width - PILL_WIDTH - PILL_SCREEN_MARGIN;
    // For v.x=0 and width 1920, min is 18 and max is 1422. An anchor at x 100 gives 100-240=-140,
    // which clamps to 18. A frame narrower than 516 pins the pill to min_x.
    double x = max_x > min_x ? std::clamp(anchor.x - PILL_HALF_WIDTH, min_x, max_x) : min_x;

    double min_y = v.y + PILL_SCREEN_MARGIN;
    double max_y = v.y + v.height - PILL_HEIGHT - PILL_SCREEN_MARGIN;
    // Below the anchor if it fits, else above it.
    double y = anchor.y - PILL_HEIGHT_PLUS_GAP;
    if (y < min_y) y = anchor.y + PILL_POINTER_GAP;
    y = max_y > min_y ? std::clamp(y, min_y, max_y) : min_y;
    return Point{x, y};
}

Rect place_pill(const platform::ScreenLayout& layout, uint8_t position_type) {
    PillTarget t = choose_pill_target(layout);
    Point o = pill_origin(t.visible_frame, t.anchor, position_type);
    return Rect{o.x, o.y, PILL_WIDTH, PILL_HEIGHT};
}

}  // namespace voxtrel::hotkey
