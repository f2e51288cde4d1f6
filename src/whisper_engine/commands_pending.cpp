// Commands of this module that are not part of this build yet.
#include "main/operations.h"

namespace voxtrel::whisper_engine {

dispatch::Answer load_whisper_model_command(const dispatch::Call& call) { return dispatch::not_available(call); }

}  // namespace voxtrel::whisper_engine
