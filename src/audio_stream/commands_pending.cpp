// Commands of this module that are not part of this build yet.
#include "main/operations.h"

namespace voxtrel::audio_stream {

// Each of the seven page commands hands its call straight to dispatch::not_available and returns
// that answer. This lets main's command table name them, while none of them records, changes a
// setting or touches the output mute.
dispatch::Answer start_dictation_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer set_stt_config_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer list_audio_devices_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer get_selected_microphone_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer set_mute_system_audio_during_recording_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer get_mute_system_audio_during_recording_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer stop_dictation_command(const dispatch::Call& call) { return dispatch::not_available(call); }

}  // namespace voxtrel::audio_stream
