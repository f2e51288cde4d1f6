#pragma once
// Checks of a model folder before the library sees it. A folder the library cannot use should
// make recognizer creation fail, but some damage makes it end the whole process instead
// (exit(255) or an uncaught exception); these checks catch that damage first.
#include <map>
#include <optional>
#include <string>

#include "sherpa_engine/sherpa_engine.h"
#include "support/result.h"

namespace voxtrel::sherpa_engine {

// The metadata of a complete ONNX model file (key → value); nothing when the file cannot be
// read or is not a whole ONNX model (cut short, or not ONNX at all).
std::optional<std::map<std::string, std::string>> onnx_metadata(const std::string& path);

// Success when the library can be handed `config` without ending the process; the error says
// what is wrong (for the log; the caller answers "Failed to create Sherpa recognizer").
support::Status check_model_folder(const RecognizerConfig& config);

}  // namespace voxtrel::sherpa_engine
