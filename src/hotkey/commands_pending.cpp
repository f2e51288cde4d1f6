// Commands of this module that are not part of this build yet.
#include "main/operations.h"

namespace voxtrel::hotkey {


}  // namespace voxtrel::hotkey
