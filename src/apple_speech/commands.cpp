// The page's commands of the speech recogniser.
#include "apple_speech/apple_speech.h"
#include "apple_speech/commands.h"
#include "speech_bridge/speech_bridge.h"

namespace voxtrel::apple_speech {

dispatch::Answer apple_speech_is_available_command(const dispatch::Call& call) {
    return Json(is_available(call.args.at("locale").get<std::string>()));
}

dispatch::Answer apple_speech_authorization_status_command(const dispatch::Call&) {
    return Json(apple_speech_authorization_status());
}

// Runs on the blocking pool (the dispatcher's blocking mode), so the wait for an answer holds no
// runtime worker and never the main thread.
dispatch::Answer apple_speech_request_permission_command(const dispatch::Call&) {
    return Json(vx_apple_speech_request_permission());
}

dispatch::Answer open_speech_settings_command(const dispatch::Call&) {
    open_speech_settings();
    return Json(nullptr);
}

}  // namespace voxtrel::apple_speech
