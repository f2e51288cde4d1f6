#pragma once
// The page commands of the hotkey, the pill window and the build status; main's command table
// names them.
#include "dispatch/dispatch.h"

namespace voxtrel::hotkey {
dispatch::Answer set_hotkey_command(const dispatch::Call& call);
dispatch::Answer restart_fn_monitor_command(const dispatch::Call& call);
dispatch::Answer is_fn_monitor_active_command(const dispatch::Call& call);
dispatch::Answer is_secure_input_active_command(const dispatch::Call& call);
dispatch::Answer check_accessibility_command(const dispatch::Call& call);
dispatch::Answer prime_pill_window_command(const dispatch::Call& call);
dispatch::Answer set_pill_position_type_command(const dispatch::Call& call);
dispatch::Answer open_accessibility_settings_command(const dispatch::Call& call);
dispatch::Answer reveal_app_in_finder_command(const dispatch::Call& call);
dispatch::Answer get_build_and_signature_status_command(const dispatch::Call& call);
}  // namespace voxtrel::hotkey
