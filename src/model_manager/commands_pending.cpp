// Commands of this module that are not part of this build yet.
#include "main/operations.h"

namespace voxtrel::model_manager {

dispatch::Answer download_model_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer download_formatting_model_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer cancel_model_download_command(const dispatch::Call& call) { return dispatch::not_available(call); }

}  // namespace voxtrel::model_manager
