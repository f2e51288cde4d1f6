#pragma once
// The page commands of the system speech recogniser; main's command table names them.
#include "dispatch/dispatch.h"

namespace voxtrel::apple_speech {
dispatch::Answer apple_speech_is_available_command(const dispatch::Call& call);
dispatch::Answer apple_speech_authorization_status_command(const dispatch::Call& call);
dispatch::Answer apple_speech_request_permission_command(const dispatch::Call& call);
dispatch::Answer open_speech_settings_command(const dispatch::Call& call);
}  // namespace voxtrel::apple_speech
