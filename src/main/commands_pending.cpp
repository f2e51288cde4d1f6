// Commands of this module that are not part of this build yet.
#include "main/operations.h"

namespace voxtrel::main {

dispatch::Answer update_tray_info_command(const dispatch::Call& call) { return dispatch::not_available(call); }

}  // namespace voxtrel::main
