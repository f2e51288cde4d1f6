#pragma once
// The process-wide flags of the hotkey module, shared by the tap callback, the signal worker, the
// jobs and the commands; all atomics use sequentially consistent operations unless noted. Only
// the module's own files and its tests reach them.
#include <atomic>
#include <cstdint>

#include "platform/key_tap/key_tap.h"
#include "platform/shell/shell.h"

namespace voxtrel::hotkey {

// 0 fn, 1 Super+Shift+Space, 2 Super+Shift+D, 3 Control+Space.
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

}  // namespace voxtrel::hotkey
