// Commands of the hotkey monitor.
#include "hotkey/commands.h"
#include "hotkey/flags.h"
#include "hotkey/hotkey.h"

namespace voxtrel::hotkey {

dispatch::Answer set_hotkey_command(const dispatch::Call& call) {
    // Any text set_hotkey does not recognise selects fn, and the answer is null either way.
    set_hotkey(call.string("hotkey"));
    return Json(nullptr);
}

dispatch::Answer restart_fn_monitor_command(const dispatch::Call& call) { return Json(restart_fn_monitor(call.app)); }

// Tells whether a tap thread exists, not whether events arrive; TAP_RUNNING is cleared when the
// tap thread ends or fails to start.
dispatch::Answer is_fn_monitor_active_command(const dispatch::Call&) { return Json(TAP_RUNNING.load()); }

dispatch::Answer is_secure_input_active_command(const dispatch::Call&) { return Json(is_secure_input_active()); }

dispatch::Answer check_accessibility_command(const dispatch::Call& call) {
    return Json(check_accessibility(call.boolean("prompt")));
}

}  // namespace voxtrel::hotkey
