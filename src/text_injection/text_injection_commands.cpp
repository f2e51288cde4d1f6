// The module's command.
#include "text_injection/commands.h"
#include "text_injection/text_injection.h"

namespace voxtrel::text_injection {

dispatch::Answer inject_text_command(const dispatch::Call& call) {
    auto status = inject_text(call.string("text"));
    if (!status) return support::err(status.error());
    return Json(nullptr);
}

}  // namespace voxtrel::text_injection
