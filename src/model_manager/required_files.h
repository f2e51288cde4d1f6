#pragma once
// Files each ONNX speech-model family needs inside its model folder. Used by the downloaded
// test here and by the ONNX engine before it loads a model.
#include <filesystem>
#include <span>
#include <string_view>

#include "support/result.h"

namespace voxtrel::model_manager {

// The family's files in the order they are checked; empty for a tag that is not an ONNX family.
std::span<const std::string_view> required_files_for(std::string_view engine);

// Success when every required file of the family can be stat'ed in `folder` (a folder in a
// file's place passes). Errors: "Unsupported Sherpa engine: {tag}",
// "Missing Sherpa model file: {full path}" for the first missing file.
support::Status validate_required_files(std::string_view engine, const std::filesystem::path& folder);

}  // namespace voxtrel::model_manager
