#pragma once
// The speech engines that read this module's catalogue and models folder (the ONNX engine, the
// Gemma runtime, and the dictation language they are built for) sit above it, so selections and
// downloads reach them through these calls. main connects them before anything runs
// (main::connect_engines); until then loading such a model fails and unloading does nothing.
#include <filesystem>
#include <functional>
#include <string_view>

#include "model_manager/catalogue.h"
#include "support/result.h"

namespace voxtrel::model_manager {

struct EngineCalls {
    // Makes `entry`, whose files are in `folder`, the resident ONNX model.
    std::function<support::Status(const ModelInfo& entry, const std::filesystem::path& folder)> load_sherpa;
    std::function<void()> unload_sherpa;
    std::function<support::Status(std::string_view id)> load_gemma;
    std::function<void()> unload_gemma;
    // Finds or fetches the Gemma runtime; a Gemma model is downloaded only with one.
    std::function<support::Status()> ensure_gemma_runtime;
};

void connect_engines(EngineCalls calls);
// The connected calls; each empty one replaced by one that fails (loads) or does nothing.
EngineCalls engines();

}  // namespace voxtrel::model_manager
