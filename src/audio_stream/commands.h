#pragma once
// The page commands of recording, its settings and the output mute; main's command table
// names them.
#include "dispatch/dispatch.h"

namespace voxtrel::audio_stream {
dispatch::Answer start_dictation_command(const dispatch::Call& call);
dispatch::Answer set_stt_config_command(const dispatch::Call& call);
dispatch::Answer list_audio_devices_command(const dispatch::Call& call);
dispatch::Answer get_selected_microphone_command(const dispatch::Call& call);
dispatch::Answer set_mute_system_audio_during_recording_command(const dispatch::Call& call);
dispatch::Answer get_mute_system_audio_during_recording_command(const dispatch::Call& call);
dispatch::Answer stop_dictation_command(const dispatch::Call& call);
}  // namespace voxtrel::audio_stream
