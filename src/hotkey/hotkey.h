#pragma once
// The hotkey monitor and the dictation control loop: a key tap turns global key events into
// key-down / key-up signals, the signal worker turns those into recordings (start job, stop
// job with its transcription watchdog) and Ctrl+Super+V pastes the last transcript again.
// The flags they share are the module's own (hotkey/flags.h).
#include <cstdint>
#include <string>

#include "platform/key_tap/key_tap.h"
#include "platform/shell/shell.h"

namespace voxtrel::hotkey {

// Unknown text selects fn (logged). A hotkey held under the old choice is released first.
void set_hotkey(std::string hotkey);
// 1 key down, 2 key up; wakes the signal worker.
void send_fn_signal(uint8_t signal);
// Setup: keeps `app`, starts the signal worker and a tap thread.
void start_fn_key_monitor(platform::Shell* app);
// Clears the blocked mark and starts a tap thread when trusted; answers the trust state.
bool restart_fn_monitor(platform::Shell* app);
// Whether the process may observe and inject keys (X11: the server offers XInput2 and XTest).
bool check_accessibility(bool prompt);
// Always false on X11: it has no system-wide secure keyboard entry flag.
bool is_secure_input_active();
// Body of the tap thread; returns when the tap ends.
void create_and_run_tap();
// Decides per key event: signals, paste-last, and whether the event is withheld.
platform::TapVerdict event_tap_callback(const platform::KeyEvent& event);

}  // namespace voxtrel::hotkey
