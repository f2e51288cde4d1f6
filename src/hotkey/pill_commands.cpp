// The pill and permissions-page commands.
#include "hotkey/bundle_status.h"
#include "hotkey/pill.h"
#include "hotkey/commands.h"

namespace voxtrel::hotkey {

// Turns the Status into a dispatcher answer; the error text is the one from prime_pill_window.
dispatch::Answer prime_pill_window_command(const dispatch::Call& call) {
    return dispatch::answer_of(prime_pill_window(call.app));
}

// Always answers null. An unrecognised position name silently selects pointer placement.
dispatch::Answer set_pill_position_type_command(const dispatch::Call& call) {
    set_pill_position_type(call.string("positionType"), call.app);
    return Json(nullptr);
}

dispatch::Answer open_accessibility_settings_command(const dispatch::Call&) {
    open_accessibility_settings();
    return Json(nullptr);
}

dispatch::Answer reveal_app_in_finder_command(const dispatch::Call&) {
    return dispatch::answer_of(reveal_app_in_finder());
}

// The status object serialises itself, so its JSON shape is defined by
// get_build_and_signature_status's type.
dispatch::Answer get_build_and_signature_status_command(const dispatch::Call&) {
    return get_build_and_signature_status().to_json();
}

}  // namespace voxtrel::hotkey
