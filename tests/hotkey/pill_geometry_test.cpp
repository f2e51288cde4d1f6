/*
 * Checks where the 480 by 52 recording pill goes, in bottom-up coordinates with y growing upward,
 * for the cursor and fixed-bottom position types. It also checks which screen and anchor point are
 * chosen, the union of screen frames, and conversion from top-down rows and window positions.
 * Screen frames leave out their top edge, so a point there counts as off the screen.
 */
#include <gtest/gtest.h>

#include "hotkey/pill_geometry.h"

namespace voxtrel::hotkey {
namespace {

using platform::Point;
using platform::Rect;
using platform::Screen;
using platform::ScreenLayout;

// A laptop-like screen: a panel at the top and one at the bottom.
const Screen kLaptop{Rect{0, 0, 1512, 982}, Rect{0, 25, 1512, 900}};

ScreenLayout one_screen(Point pointer) {
    ScreenLayout l;
    l.screens = {kLaptop};
    l.main_screen = 0;
    l.pointer = pointer;
    return l;
}

struct Case {
    const char* name;
    ScreenLayout layout;
    uint8_t position_type;
    Point origin;
};

TEST(PillPlacement, OriginTable) {
    ScreenLayout two;
    two.screens = {Screen{Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1050}},
                   Screen{Rect{1920, 0, 1280, 1024}, Rect{1920, 30, 1280, 994}}};
    two.main_screen = 0;
    two.pointer = {2500, 500};
    ScreenLayout narrow;
    narrow.screens = {Screen{Rect{100, 0, 516, 800}, Rect{100, 0, 516, 800}}};
    narrow.pointer = {600, 400};

    // Worked from these rows: the pill keeps 18 from the visible frame's sides and is centred on
    // the pointer, so pointer x 800 gives 800 - 240 = 560, and pointer x 100 is clamped to 18. It
    // sits 26 below the pointer, 500 - 26 - 52 = 422, and goes 26 above it when it would cross the
    // bottom margin, 60 + 26 = 86. The top clamp is 925 - 18 - 52 = 855. Fixed bottom centres the
    // pill, (1512 - 480) / 2 = 516, at 25 + 18 = 43.
    std::vector<Case> cases = {
        {"fixed bottom", one_screen({100, 500}), 1, {516, 43}},
        {"cursor, pointer near the left edge", one_screen({100, 500}), 0, {18, 422}},
        {"cursor, pointer near the bottom: pill above it", one_screen({800, 60}), 0, {560, 86}},
        {"cursor, pointer at the top right: clamped", one_screen({1500, 960}), 0, {1014, 855}},
        {"cursor, pointer near the right edge", one_screen({1505, 500}), 0, {1014, 422}},
        {"cursor, pointer at the very top edge: anchored at the bottom", one_screen({700, 982}), 0, {460, 43}},
        {"cursor, pointer at the bottom-left corner", one_screen({0, 0}), 0, {18, 43}},
        {"narrow frame: x at the margin", narrow, 0, {118, 322}},
        {"narrow frame, fixed bottom: centred", narrow, 1, {118, 18}},
        {"two monitors, cursor: the monitor under the pointer", two, 0, {2260, 422}},
        {"two monitors, fixed bottom: that monitor's bottom centre", two, 1, {2320, 48}},
    };
    for (const auto& c : cases) {
        Rect r = place_pill(c.layout, c.position_type);
        EXPECT_DOUBLE_EQ(r.x, c.origin.x) << c.name;
        EXPECT_DOUBLE_EQ(r.y, c.origin.y) << c.name;
        EXPECT_DOUBLE_EQ(r.width, 480) << c.name;
        EXPECT_DOUBLE_EQ(r.height, 52) << c.name;
    }
}

TEST(PillPlacement, ScreenChoiceFollowsTheRuleOrder) {
    ScreenLayout l;
    l.screens = {Screen{Rect{0, 0, 1000, 800}, Rect{0, 0, 1000, 800}},
                 Screen{Rect{1000, 0, 1000, 800}, Rect{1000, 0, 1000, 800}}};
    l.main_screen = 1;
    l.pointer = {5000, 5000};  // outside every screen, also flipped

    // The focused window's centre (200, 150) lies on screen 0, so screen 0 is chosen over main
    // screen 1, and that centre is the anchor.
    l.focused_window = Rect{100, 100, 200, 100};
    PillTarget t = choose_pill_target(l);
    EXPECT_EQ(t.screen, 0u) << "focused window's centre";
    EXPECT_DOUBLE_EQ(t.anchor.x, 200);
    EXPECT_DOUBLE_EQ(t.anchor.y, 150);

    l.focused_window = Rect{100, 900, 200, 100};  // centre above the screens; flipped: y 800 - 950 < 0
    t = choose_pill_target(l);
    EXPECT_EQ(t.screen, 1u) << "no usable window: main screen";
    EXPECT_DOUBLE_EQ(t.anchor.x, 1500);
    EXPECT_DOUBLE_EQ(t.anchor.y, 400);

    l.focused_window = Rect{100, 100, 0, 100};  // empty frame is ignored
    l.main_screen.reset();
    t = choose_pill_target(l);
    EXPECT_EQ(t.screen, 0u) << "no main screen: the first one";
    EXPECT_DOUBLE_EQ(t.anchor.x, 500);

    // With no screens a 1920 by 1080 frame is used, and the pointer is still the anchor even
    // though it is off every screen.
    l.screens.clear();
    t = choose_pill_target(l);
    EXPECT_FALSE(t.screen.has_value()) << "no screens: fallback frame";
    EXPECT_DOUBLE_EQ(t.visible_frame.width, 1920);
    EXPECT_DOUBLE_EQ(t.visible_frame.height, 1080);
    EXPECT_DOUBLE_EQ(t.anchor.x, 5000);

    ScreenLayout flipped;
    flipped.screens = {Screen{Rect{0, 0, 1000, 800}, Rect{0, 0, 1000, 800}}};
    flipped.pointer = {300, -100};                     // below the screen; flipped 800 - (-100) = 900 is outside too
    flipped.focused_window = Rect{0, -700, 400, 200};  // centre (200, -600), flipped (200, 1400): outside
    flipped.main_screen = 0;
    EXPECT_DOUBLE_EQ(choose_pill_target(flipped).anchor.x, 500);
    flipped.focused_window = Rect{0, 700, 400, 200};  // centre (200, 800) is on the excluded top edge
    t = choose_pill_target(flipped);
    EXPECT_DOUBLE_EQ(t.anchor.x, 200);
    EXPECT_DOUBLE_EQ(t.anchor.y, 0) << "the flipped centre";
}

TEST(PillPlacement, ScreenUnionFrame) {
    // Frames from (0, 100) to (1000, 900) and from (-500, 0) to (0, 400) give x from -500 to 1000
    // and y from 0 to 900.
    EXPECT_FALSE(screen_union_frame({}).has_value());
    auto u = screen_union_frame({Screen{Rect{0, 100, 1000, 800}, {}}, Screen{Rect{-500, 0, 500, 400}, {}}});
    ASSERT_TRUE(u.has_value());
    EXPECT_DOUBLE_EQ(u->x, -500);
    EXPECT_DOUBLE_EQ(u->y, 0);
    EXPECT_DOUBLE_EQ(u->width, 1500);
    EXPECT_DOUBLE_EQ(u->height, 900);
}

TEST(PillPlacement, TopDownConversionAtTheBoundary) {
    // Primary 1280x800 at the root's origin, a second monitor of 1024 rows to its right.
    double base = 800;
    // y = 800 - 0 - 1024 = -224, so the second monitor's top lines up with the primary's top.
    Rect second = platform::rect_from_top_down(base, 1280, 0, 1280, 1024);
    EXPECT_DOUBLE_EQ(second.y, -224);
    // A pixel row maps to base - 1 - row, so row 0 becomes 799 and row 799 becomes 0.
    Point top_row = platform::pixel_from_top_down(base, 10, 0);
    Point bottom_row = platform::pixel_from_top_down(base, 10, 799);
    EXPECT_DOUBLE_EQ(top_row.y, 799);  // inside the primary, not on its excluded upper edge
    EXPECT_DOUBLE_EQ(bottom_row.y, 0);

    ScreenLayout l;
    l.flip_base = base;
    // Window y is the base minus the pill's top: 800 - (422 + 52) = 326.
    platform::Position p = platform::to_window_position(l, Rect{18, 422, 480, 52});
    EXPECT_EQ(p.x, 18);
    EXPECT_EQ(p.y, 800 - 474);
}

}  // namespace
}  // namespace voxtrel::hotkey
