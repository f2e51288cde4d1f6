// The dictation jobs' calls into the other modules.
#include "hotkey/pipeline.h"

namespace voxtrel::hotkey {

Pipeline default_pipeline() {
    Pipeline p;
    return p;
}

}  // namespace voxtrel::hotkey
