// Commands of this module that are not part of this build yet.
#include "main/operations.h"

namespace voxtrel::commands {

// Every command here ignores the call's arguments and answers with dispatch::not_available(call),
// so the page gets that answer instead of a result; the same holds for each line below.
dispatch::Answer check_mic_permission_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer request_mic_permission_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer test_microphone_capture_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer show_window_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer hide_window_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer open_external_url_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer open_mic_settings_command(const dispatch::Call& call) { return dispatch::not_available(call); }
// The transcript commands here store, copy and read nothing, so these calls leave the recent list
// untouched.
dispatch::Answer set_last_transcription_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer copy_last_transcription_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer copy_recent_transcription_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer set_selected_microphone_command(const dispatch::Call& call) { return dispatch::not_available(call); }

}  // namespace voxtrel::commands
