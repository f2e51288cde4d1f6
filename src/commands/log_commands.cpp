/*
 * Writes messages sent by the page into the app log with a "FRONTEND: " prefix, and answers the
 * page with null.
 */
#include "commands/commands.h"
#include "support/log.h"

namespace voxtrel::commands {

void frontend_log(std::string_view message) { support::log_line("FRONTEND: " + std::string(message)); }

dispatch::Answer frontend_log_command(const dispatch::Call& call) {
    frontend_log(call.string("msg"));
    return Json(nullptr);
}

}  // namespace voxtrel::commands
