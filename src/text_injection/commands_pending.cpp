// Commands of this module that are not part of this build yet.
#include "main/operations.h"

namespace voxtrel::text_injection {

dispatch::Answer inject_text_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer paste_last_transcription_command(const dispatch::Call& call) { return dispatch::not_available(call); }

}  // namespace voxtrel::text_injection
