#pragma once
// The PulseAudio implementation of the capture interface (libpulse, threaded main loop).
#include <memory>

#include "platform/audio_input/audio_input.h"

namespace voxtrel::platform {

std::shared_ptr<AudioInput> make_pulse_audio_input();

// True when a PulseAudio server accepts a connection now.
bool pulse_server_reachable();

}  // namespace voxtrel::platform
