// Commands of this module that are not part of this build yet.
#include "main/operations.h"

namespace voxtrel::apple_speech {

dispatch::Answer apple_speech_is_available_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer apple_speech_authorization_status_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer apple_speech_request_permission_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer open_speech_settings_command(const dispatch::Call& call) { return dispatch::not_available(call); }

}  // namespace voxtrel::apple_speech
