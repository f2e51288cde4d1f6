#pragma once
// The boxes a page reports as everything its window draws ({kind: "window", op: "shape",
// boxes: [{x, y, width, height, radius}, ...]}), and the rectangles that cover them. Without a
// compositing manager an X server shows a transparent window's empty pixels as black, so the
// shell cuts such a window down to these rectangles (see WindowOptions::shaped_without_compositor).
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace voxtrel::platform {

// More boxes than any indicator draws: a message with more is refused.
inline constexpr size_t kMaxShapeBoxes = 32;

struct ShapeBox {
    int x = 0, y = 0, width = 0, height = 0, radius = 0;  // window pixels
};

struct ShapeRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ShapeRect&) const = default;
};

// The message's "boxes": an array of at most kMaxShapeBoxes objects whose five fields are finite
// numbers (rounded to whole pixels); otherwise kMalformedMessage.
support::Result<std::vector<ShapeBox>> parse_shape_boxes(const Json& message);

// Rectangles covering the boxes inside a window of the given size: each box is clipped to the
// window, and its rounded corners (radius at most half the shorter side) are stepped row by row,
// so no pixel outside the rounded box is kept. Empty boxes give nothing.
std::vector<ShapeRect> shape_rects(const std::vector<ShapeBox>& boxes, int window_width, int window_height);

}  // namespace voxtrel::platform
