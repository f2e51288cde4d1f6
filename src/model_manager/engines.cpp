/*
 * Holds the engine calls that main connects, guarded by a mutex. connect_engines replaces the
 * whole set at once. engines() copies the set under the lock and fills the gaps after releasing
 * it, so callers run the calls without holding the lock.
 */
#include "model_manager/engines.h"

#include <mutex>

namespace voxtrel::model_manager {
namespace {

std::mutex ENGINES_LOCK;
EngineCalls ENGINES;

support::Status not_connected(std::string_view what) {
    return support::err(std::string(what) + " is not connected to the model manager");
}

}  // namespace

void connect_engines(EngineCalls calls) {
    std::lock_guard<std::mutex> l(ENGINES_LOCK);
    ENGINES = std::move(calls);
}

EngineCalls engines() {
    EngineCalls calls;
    {
        std::lock_guard<std::mutex> l(ENGINES_LOCK);
        calls = ENGINES;
    }
    // Each empty load is filled with one that fails with a message naming the engine. Each empty
    // unload is filled with one that does nothing.
    if (!calls.load_sherpa)
        calls.load_sherpa = [](const ModelInfo&, const std::filesystem::path&) {
            return not_connected("The ONNX engine");
        };
    if (!calls.unload_sherpa) calls.unload_sherpa = [] {};
    if (!calls.load_gemma) calls.load_gemma = [](std::string_view) { return not_connected("The Gemma engine"); };
    if (!calls.unload_gemma) calls.unload_gemma = [] {};
    if (!calls.ensure_gemma_runtime) calls.ensure_gemma_runtime = [] { return not_connected("The Gemma runtime"); };
    return calls;
}

}  // namespace voxtrel::model_manager
