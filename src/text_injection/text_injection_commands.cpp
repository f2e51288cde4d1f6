// The module's commands and the paste of the newest transcript.
#include "commands/commands.h"
#include "main/operations.h"
#include "text_injection/text_injection.h"

namespace voxtrel::text_injection {

support::Status paste_last_transcription() {
    auto last = commands::get_recent_transcription(0);
    if (!last) return support::err(last.error());
    return inject_text(*last);
}

dispatch::Answer inject_text_command(const dispatch::Call& call) {
    auto status = inject_text(call.string("text"));
    if (!status) return support::err(status.error());
    return Json(nullptr);
}

dispatch::Answer paste_last_transcription_command(const dispatch::Call&) {
    auto status = paste_last_transcription();
    if (!status) return support::err(status.error());
    return Json(nullptr);
}

}  // namespace voxtrel::text_injection
