// Commands of this module that are not part of this build yet.
#include "main/operations.h"

namespace voxtrel::model_manager {

dispatch::Answer select_model_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer delete_model_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer select_formatting_model_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer delete_formatting_model_command(const dispatch::Call& call) { return dispatch::not_available(call); }
dispatch::Answer activate_apple_formatting_command(const dispatch::Call& call) { return dispatch::not_available(call); }

}  // namespace voxtrel::model_manager
