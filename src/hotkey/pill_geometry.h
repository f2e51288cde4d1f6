#pragma once
// Where the pill goes: pure geometry on a screen layout (bottom-up coordinates, see
// platform/screens/screens.h), so every rule can be tested without a display.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/screens/screens.h"

namespace voxtrel::hotkey {

constexpr double PILL_WIDTH = 480;
constexpr double PILL_HEIGHT = 52;
constexpr double PILL_SCREEN_MARGIN = 18;
constexpr double PILL_HALF_WIDTH = 240;
constexpr double PILL_POINTER_GAP = 26;
constexpr double PILL_HEIGHT_PLUS_GAP = 78;

// The bounding rectangle of all screens; nothing for none.
std::optional<platform::Rect> screen_union_frame(const std::vector<platform::Screen>& screens);

struct PillTarget {
    std::optional<size_t> screen;  // none: no screen at all (fallback frame)
    platform::Rect visible_frame;
    platform::Point anchor;
};

// The screen and anchor, first rule that applies: the pointer; the pointer flipped; the focused
// window's centre (then flipped); the main screen's centre; the first screen's centre; a
// 1920x1080 frame at the origin with the pointer as anchor.
PillTarget choose_pill_target(const platform::ScreenLayout& layout);

// The pill's bottom-left corner on `visible` for `position_type` (1 fixed bottom, else cursor).
platform::Point pill_origin(const platform::Rect& visible, platform::Point anchor, uint8_t position_type);

// Both steps: the pill's frame.
platform::Rect place_pill(const platform::ScreenLayout& layout, uint8_t position_type);

}  // namespace voxtrel::hotkey
