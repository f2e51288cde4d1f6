#pragma once
// The pill: a small click-through overlay window ("pill", page "index.html?view=pill") that shows
// the dictation indicator, placed under the pointer or at the bottom centre of a screen.
// The backend creates it lazily, places it and never hides it; what it shows is the page's business.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/shell/shell.h"
#include "support/result.h"

namespace voxtrel::hotkey {

// 1 = "fixed-bottom", 0 = next to the pointer. Written only by set_pill_position_type.
extern std::atomic<uint8_t> PILL_POSITION_TYPE;

// True when the pill window exists (created on the main thread if needed, waited for at most 2 s).
// Callable from any thread.
bool ensure_pill_window(platform::Shell* app);

// Re-applies the overlay properties (main thread only).
void configure_pill_for_fullscreen(platform::Shell* app);

// Requests a placement of the pill on the main thread; callable from any thread, returns at once.
void reposition_pill_main_thread(platform::Shell* app);

// What the start job does at recording start, after "recording-started":
// reposition_pill_main_thread, ensure_pill_window, then the scripts "0" and
// "window.__forceStatus && window.__forceStatus('recording')" in the pill (failures ignored).
void show_pill_for_recording(platform::Shell* app);

// Error: "Could not create Voxtrel indicator window".
support::Status prime_pill_window(platform::Shell* app);

void set_pill_position_type(const std::string& position_type, platform::Shell* app);

}  // namespace voxtrel::hotkey
