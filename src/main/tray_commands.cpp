/*
 * Page command that passes the call's model label, speed and counts to update_tray_info and
 * answers null.
 */
#include "main/tray.h"
#include "main/tray.h"

namespace voxtrel::main {

dispatch::Answer update_tray_info_command(const dispatch::Call& call) {
    commands::update_tray_info(call.string("modelLabel"), call.number("wpm"), call.count("dictations"),
                               call.count("words"));
    return Json(nullptr);
}

}  // namespace voxtrel::main
