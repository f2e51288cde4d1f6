#pragma once
// The Gemma audio engine: a resident runtime child process serving the model over loopback
// HTTP. Every log line begins "gemma_engine: ".
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gemma_engine/runtime_lookup.h"
#include "support/poison_lock.h"
#include "support/result.h"

namespace voxtrel::gemma_engine {

struct GemmaRuntime {
    std::string model_id;  // catalogue id the runtime serves
    pid_t child = -1;
    uint16_t port = 0;
};

// A runtime is resident, serves exactly `model_id` and its process has not exited.
bool is_loaded(std::string_view model_id);
// Mono 16 kHz samples. The transcript, or an error text ("... is selected but is not loaded.
// Select it again in Settings." when no runtime serves the active model).
support::Result<std::string> transcribe(std::span<const int16_t> samples,
                                        const std::vector<std::string>& vocabulary);
// Logs, kills the runtime with SIGKILL and reaps it.
void stop_runtime(GemmaRuntime runtime);
// Stops the resident runtime, if any. A poisoned state does nothing.
void unload_model();
// Starts the runtime for the speech model `model_id` (a "litert_lm" catalogue id) and waits until
// it answers; a live runtime for the same id is kept (load_pending.cpp until the runtime is built).
support::Status load_model(std::string_view model_id);

}  // namespace voxtrel::gemma_engine
