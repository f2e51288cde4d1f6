// Commands of this module that are not part of this build yet.
#include "model_manager/commands.h"

namespace voxtrel::model_manager {}  // namespace voxtrel::model_manager
