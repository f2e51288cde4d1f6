#pragma once
// Where the Gemma runtime program "litert-lm" is installed.
#include <filesystem>

#include "support/result.h"

namespace voxtrel::gemma_engine {

// $VOXTREL_LITERT_LM_BIN, ~/.local/bin/litert-lm, then `which litert-lm`. Errors: "Could not
// locate LiteRT-LM: {}" when `which` cannot be run, else the install advice.
support::Result<std::filesystem::path> runtime_binary();
// Success when the program is found, else the message of runtime_binary.
support::Status ensure_runtime_available();

}  // namespace voxtrel::gemma_engine
