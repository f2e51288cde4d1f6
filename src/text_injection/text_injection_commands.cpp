// The module's command.
#include "text_injection/commands.h"
#include "text_injection/text_injection.h"

namespace voxtrel::text_injection {

// Pastes the call's "text" argument through inject_text and answers with its status, error text
// included.
dispatch::Answer inject_text_command(const dispatch::Call& call) {
    return dispatch::answer_of(inject_text(call.string("text")));
}

}  // namespace voxtrel::text_injection
