// Commands of this module that are not part of this build yet.
#include "main/operations.h"

namespace voxtrel::model_manager {


}  // namespace voxtrel::model_manager
