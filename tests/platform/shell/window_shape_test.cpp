// The boxes a page reports as drawn, and the rectangles the shell cuts its window to where no
// compositing manager runs: exact for square boxes, never outside a rounded one, clipped to the
// window; malformed reports are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "platform/shell/page_message.h"
#include "platform/shell/window_shape.h"

namespace voxtrel::platform {
namespace {

// Expands rectangles into the set of pixels they cover, and fails the test for any pixel that two
// rectangles share, so the shape's rectangles must never overlap. A rectangle with zero or
// negative width or height adds nothing.
std::set<std::pair<int, int>> pixels(const std::vector<ShapeRect>& rects) {
    std::set<std::pair<int, int>> out;
    for (const auto& r : rects)
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x) EXPECT_TRUE(out.insert({x, y}).second) << x << "," << y;
    return out;
}

// Whether a pixel's centre lies inside the rounded box.
bool inside_rounded(const ShapeBox& b, int px, int py) {
    // The pixel's centre is tested, so pixel (3, 7) is tested at (3.5, 7.5) and counts as inside
    // when its middle is covered.
    double x = px + 0.5, y = py + 0.5;
    if (x < b.x || x > b.x + b.width || y < b.y || y > b.y + b.height) return false;
    double r = b.radius;
    // This is the nearest point of the box after it is shrunk by the radius on every side. Along
    // the straight edges the distance to it comes only from the edge, and in a corner it is the
    // distance to that corner's circle centre.
    double cx = std::clamp(x, b.x + r, b.x + b.width - r);
    double cy = std::clamp(y, b.y + r, b.y + b.height - r);
    // The small tolerance keeps a centre that lies exactly on the arc from being dropped by
    // floating-point rounding.
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r + 1e-9;
}

TEST(WindowShape, SquareBoxesAreKeptExactlyAndClippedToTheWindow) {
    // Boxes are {x, y, width, height, radius} and rectangles are {x, y, width, height}. The 480 by
    // 52 window contains this box whole, so it comes back unchanged.
    EXPECT_EQ(shape_rects({{10, 5, 40, 20, 0}}, 480, 52), (std::vector<ShapeRect>{{10, 5, 40, 20}}));
    // x of -5 with width 20 is cut to x 0 and width 15. y of 40 with height 30 is cut at the
    // window's 52 rows to height 12.
    EXPECT_EQ(shape_rects({{-5, 40, 20, 30, 0}}, 480, 52), (std::vector<ShapeRect>{{0, 40, 15, 12}}));
    // The first box is cut from 30 to 10 columns at the right edge. The zero-width box and the
    // negative-height box give nothing at all.
    EXPECT_EQ(shape_rects({{470, 0, 30, 10, 0}, {0, 0, 0, 10, 0}, {5, 5, 10, -1, 0}}, 480, 52),
              (std::vector<ShapeRect>{{470, 0, 10, 10}}));
    EXPECT_TRUE(shape_rects({}, 480, 52).empty());
    // A box that starts beyond both the right and the bottom edge has no part inside the window.
    EXPECT_TRUE(shape_rects({{500, 60, 10, 10, 0}}, 480, 52).empty());
}

TEST(WindowShape, RoundedBoxesLoseTheirCornersAndNothingOutside) {
    // A capsule as the classic pill draws it, a badge, a thin glow line and a too-large radius.
    const ShapeBox boxes[] = {{180, 12, 120, 29, 15}, {200, 10, 80, 28, 14}, {170, 24, 130, 4, 2}, {0, 0, 40, 20, 99}};
    for (const ShapeBox& box : boxes) {
        ShapeBox clamped = box;
        // The expected set uses the radius capped at half the shorter side, with integer halving.
        // The 40 by 20 box's radius of 99 becomes 10, and the 120 by 29 capsule's 15 becomes 14.
        clamped.radius = std::min(box.radius, std::min(box.width, box.height) / 2);
        auto kept = pixels(shape_rects({box}, 480, 52));
        int expected = 0;
        for (int y = box.y; y < box.y + box.height; ++y)
            for (int x = box.x; x < box.x + box.width; ++x)
                if (inside_rounded(clamped, x, y)) {
                    ++expected;
                    EXPECT_TRUE(kept.count({x, y})) << "lost " << x << "," << y;
                }
        for (auto [x, y] : kept) EXPECT_TRUE(inside_rounded(clamped, x, y)) << "outside " << x << "," << y;
        // With the two checks above, this makes the kept pixels exactly those whose centres lie
        // inside the capped rounded box.
        EXPECT_EQ(static_cast<int>(kept.size()), expected);
        EXPECT_LT(kept.size(), static_cast<size_t>(box.width * box.height)) << "the corners are cut";
    }
    // Rows of equal span are merged: a capsule needs about one rectangle per corner row.
    EXPECT_LE(shape_rects({{180, 12, 120, 29, 14}}, 480, 52).size(), 29u);
}

TEST(WindowShape, ReportsAreReadOrRefused) {
    auto good = parse_shape_boxes(Json::parse(R"({"kind":"window","op":"shape","boxes":[
        {"x":180,"y":11.6,"width":120.4,"height":29,"radius":14.5},{"x":0,"y":0,"width":0,"height":0,"radius":0}]})"));
    ASSERT_TRUE(good) << good.error();
    ASSERT_EQ(good->size(), 2u);
    // Fractional fields are rounded to the nearest integer: 11.6 becomes 12, 120.4 becomes 120,
    // and 14.5 becomes 15.
    EXPECT_EQ((*good)[0].y, 12);
    EXPECT_EQ((*good)[0].width, 120);
    EXPECT_EQ((*good)[0].radius, 15);
    EXPECT_TRUE(parse_shape_boxes(Json::parse(R"({"boxes":[]})")));

    Json too_many = {{"boxes", Json::array()}};
    // The loop runs while i <= kMaxShapeBoxes, which adds one box more than the limit allows.
    for (size_t i = 0; i <= kMaxShapeBoxes; ++i)
        too_many["boxes"].push_back({{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"radius", 0}});
    const Json refused[] = {
        Json::parse(R"({"kind":"window","op":"shape"})"),
        Json::parse(R"({"boxes":{"x":0}})"),
        Json::parse(R"({"boxes":[[0,0,10,10,0]]})"),
        Json::parse(R"({"boxes":[{"x":0,"y":0,"width":10,"height":10}]})"),
        Json::parse(R"({"boxes":[{"x":"0","y":0,"width":10,"height":10,"radius":0}]})"),
        Json::parse(R"({"boxes":[{"x":0,"y":0,"width":1e12,"height":10,"radius":0}]})"),
        too_many,
    };
    // Each of these forms gives the same kMalformedMessage error: no boxes, boxes that are not an
    // array, a box given as an array, a missing field, a string coordinate, an out-of-range width,
    // and one box too many.
    for (const Json& m : refused) {
        auto parsed = parse_shape_boxes(m);
        ASSERT_FALSE(parsed) << m.dump();
        EXPECT_EQ(parsed.error(), kMalformedMessage);
    }
}

TEST(WindowShape, TheWindowKindReadsItsOperation) {
    auto message = parse_page_message(R"({"kind":"window","op":"shape","boxes":[]})");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->op, "shape");
    // A window message without op still parses, with an empty op. An op that is not a string makes
    // the whole message fail to parse.
    EXPECT_EQ(parse_page_message(R"({"kind":"window","boxes":[]})")->op, "");
    EXPECT_FALSE(parse_page_message(R"({"kind":"window","op":3})"));
}

}  // namespace
}  // namespace voxtrel::platform
