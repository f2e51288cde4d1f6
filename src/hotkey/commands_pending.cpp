// Commands of this module that are not part of this build yet.
#include "main/operations.h"

namespace voxtrel::hotkey {

dispatch::Answer set_hotkey_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer restart_fn_monitor_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer is_fn_monitor_active_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer is_secure_input_active_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer check_accessibility_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer prime_pill_window_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer set_pill_position_type_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer open_accessibility_settings_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer reveal_app_in_finder_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer get_build_and_signature_status_command(const dispatch::Call& call) { return dispatch::not_available(call); }

}  // namespace voxtrel::hotkey
