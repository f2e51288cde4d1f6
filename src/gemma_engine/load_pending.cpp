// Starting the Gemma runtime is not part of this build yet: selecting a Gemma model fails with
// this text, after the other engines were released.
#include "gemma_engine/gemma_engine.h"

namespace voxtrel::gemma_engine {

support::Status load_model(std::string_view) {
    return support::err("The Gemma audio runtime is not available in this build");
}

}  // namespace voxtrel::gemma_engine
