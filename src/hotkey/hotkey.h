#pragma once
// The hotkey monitor and the dictation control loop: a key tap turns global key events into
// key-down / key-up signals, the signal worker turns those into recordings (start job, stop
// job with its transcription watchdog) and Ctrl+Super+V pastes the last transcript again.
//
// The flags below are shared by the tap callback, the signal worker, the jobs and the
// commands; all atomics use sequentially consistent operations unless noted.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/key_tap/key_tap.h"
#include "platform/shell/shell.h"

namespace voxtrel::hotkey {

// 0 fn, 1 Command+Shift+Space, 2 Command+Shift+D, 3 Control+Space.
extern std::atomic<uint8_t> HOTKEY_MODE;
// Modes 1-3: the combination's key went down with its modifiers held and has not gone up.
extern std::atomic<bool> COMBO_KEY_DOWN;
// Ctrl+Super+V fired and V has not gone up since: one paste per press.
extern std::atomic<bool> PASTE_LAST_ARMED;
// The hotkey is held as far as the tap has seen; every change sends exactly one signal.
extern std::atomic<bool> FN_HELD;
// The pending signal for the worker: 0 none, 1 key down, 2 key up (one slot).
extern std::atomic<uint8_t> FN_SIGNAL;
// The application handle background threads emit through; set once.
extern std::atomic<platform::Shell*> APP;
extern std::atomic<bool> WORKER_RUNNING;
// A tap thread exists (is_fn_monitor_active answers this).
extern std::atomic<bool> TAP_RUNNING;
// The last created tap.
extern std::atomic<platform::KeyTap*> TAP_PTR;
// The last tap creation failed; the heartbeat does not retry until a trust check found the
// process untrusted or restart_fn_monitor ran.
extern std::atomic<bool> TAP_SIGNATURE_BLOCKED;
extern std::atomic<bool> SECURE_INPUT_WAS_ACTIVE;
// Wall-clock ms since the epoch at the key-down that started the current recording.
extern std::atomic<uint64_t> FN_DOWN_TIME_MS;
// A start job is opening the microphone.
extern std::atomic<bool> STREAM_STARTING;
// A key-up arrived while the start job was still opening the microphone.
extern std::atomic<bool> STOP_AFTER_START;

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
