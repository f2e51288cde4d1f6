#include "platform/screens/screens.h"

#include <cmath>

#include "platform/layer_slot.h"

namespace voxtrel::platform {
namespace {
constinit LayerSlot<Screens> slot(&make_x11_screens);
}  // namespace

Screens& screens() { return slot.get(); }
void set_screens(std::shared_ptr<Screens> replacement) { slot.set(std::move(replacement)); }

Rect rect_from_top_down(double flip_base, double x, double y, double width, double height) {
    return Rect{x, flip_base - (y + height), width, height};
}

// A pointer pixel is the unit square below its top-down coordinate: row 0 of the primary monitor
// becomes the topmost row inside it, not its (excluded) upper edge.
Point pixel_from_top_down(double flip_base, double x, double y) { return Point{x, flip_base - y - 1}; }

Position to_window_position(const ScreenLayout& layout, const Rect& window) {
    return Position{static_cast<int>(std::lround(window.x)),
                    static_cast<int>(std::lround(layout.flip_base - (window.y + window.height)))};
}

}  // namespace voxtrel::platform
