/*
 * Turns a page's shape message into window rectangles. parse_shape_boxes checks every field of
 * every box and rounds it to whole pixels, or refuses the whole message. shape_rects then drops
 * empty boxes and steps each rounded corner row by row. It clips each row to the window and merges
 * stacked rows that have the same span.
 */
#include "platform/shell/window_shape.h"

#include <algorithm>
#include <cmath>

#include "platform/shell/page_message.h"

namespace voxtrel::platform {

support::Result<std::vector<ShapeBox>> parse_shape_boxes(const Json& message) {
    auto list = message.find("boxes");
    if (list == message.end() || !list->is_array() || list->size() > kMaxShapeBoxes)
        return support::err(kMalformedMessage);
    std::vector<ShapeBox> boxes;
    for (const Json& item : *list) {
        if (!item.is_object()) return support::err(kMalformedMessage);
        int values[5];
        const char* names[5] = {"x", "y", "width", "height", "radius"};
        for (int i = 0; i < 5; ++i) {
            auto field = item.find(names[i]);
            if (field == item.end() || !field->is_number()) return support::err(kMalformedMessage);
            double v = field->get<double>();
            // The bound keeps lround's result well inside int. Negative sizes pass here;
            // shape_rects drops them.
            if (!std::isfinite(v) || std::fabs(v) > 1e6) return support::err(kMalformedMessage);
            values[i] = static_cast<int>(std::lround(v));
        }
        boxes.push_back({values[0], values[1], values[2], values[3], values[4]});
    }
    return boxes;
}

std::vector<ShapeRect> shape_rects(const std::vector<ShapeBox>& boxes, int window_width, int window_height) {
    std::vector<ShapeRect> rects;
    for (const ShapeBox& b : boxes) {
        if (b.width <= 0 || b.height <= 0) continue;
        // Empty boxes are skipped first, so clamp's upper bound is never below 0. For example, a
        // 10x5 box with radius 8 gets r = 2.
        int r = std::clamp(b.radius, 0, std::min(b.width, b.height) / 2);
        for (int row = 0; row < b.height; ++row) {
            // How far the rounded corner pulls this row in: a pixel is kept when its centre lies
            // inside the corner's circle.
            int inset = 0;
            int from_edge = std::min(row, b.height - 1 - row);
            if (from_edge < r) {
                double dy = r - (from_edge + 0.5);
                // Worked for r = 4: rows 0 to 3 from the edge give dy 3.5, 2.5, 1.5 and 0.5, and
                // so insets 2, 1, 0 and 0.
                inset = static_cast<int>(std::ceil(r - std::sqrt(double(r) * r - dy * dy) - 0.5));
                inset = std::max(inset, 0);
            }
            int y = b.y + row;
            int left = std::max(b.x + inset, 0);
            int right = std::min(b.x + b.width - inset, window_width);
            if (y < 0 || y >= window_height || right <= left) continue;
            // Rows of one band with the same span become one rectangle.
            if (!rects.empty()) {
                ShapeRect& last = rects.back();
                // Only the last rectangle is compared. A row joins it only when the row lies
                // directly below with the same span, which can also continue the previous box's
                // last rectangle.
                if (last.x == left && last.width == right - left && last.y + last.height == y) {
                    ++last.height;
                    continue;
                }
            }
            rects.push_back({left, y, right - left, 1});
        }
    }
    return rects;
}

}  // namespace voxtrel::platform
