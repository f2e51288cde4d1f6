#include "gemma_engine/gemma_engine.h"

#include <signal.h>
#include <sys/wait.h>

#include "model_manager/catalogue.h"
#include "model_manager/models_folder.h"
#include "support/log.h"

namespace voxtrel::gemma_engine {
namespace {

support::PoisonLock<std::optional<GemmaRuntime>> RUNTIME;

constexpr const char* kStateUnavailable = "Gemma runtime state is unavailable";

bool has_exited(pid_t child) {
    int status = 0;
    pid_t r = waitpid(child, &status, WNOHANG);
    return r != 0;  // exited (reaped now) or cannot be asked
}

}  // namespace

bool is_loaded(std::string_view model_id) {
    auto guard = RUNTIME.lock_or_error(kStateUnavailable);
    if (!guard) return false;
    auto& runtime = **guard;
    return runtime && runtime->model_id == model_id && !has_exited(runtime->child);
}

support::Result<std::string> transcribe(std::span<const int16_t> samples,
                                        const std::vector<std::string>& vocabulary) {
    (void)samples;
    (void)vocabulary;
    std::string active = model_manager::get_active_model_id();
    const model_manager::ModelInfo* entry = model_manager::find_speech_model(model_manager::canonical_model_id(active));
    if (!entry || entry->engine != model_manager::ENGINE_LITERT_LM)
        return support::err("Unknown active Gemma model: " + active);
    if (!is_loaded(entry->id))
        return support::err(std::string(entry->label) + " is selected but is not loaded. Select it again in Settings.");
    auto guard = RUNTIME.lock_or_error(kStateUnavailable);
    if (!guard) return support::err(kStateUnavailable);
    // The runtime is started by the engine loader; until it is part of the build no runtime can
    // be resident, so the request below the check never runs.
    return support::err("Gemma runtime stopped before transcription");
}

void stop_runtime(GemmaRuntime runtime) {
    support::log_line("gemma_engine: stopping resident runtime for " + runtime.model_id);
    if (runtime.child > 0) {
        kill(runtime.child, SIGKILL);
        int status = 0;
        waitpid(runtime.child, &status, 0);
    }
}

void unload_model() {
    auto guard = RUNTIME.lock_or_error(kStateUnavailable);
    if (!guard) return;
    auto& runtime = **guard;
    if (runtime) {
        GemmaRuntime resident = std::move(*runtime);
        runtime.reset();
        stop_runtime(std::move(resident));
    }
}

}  // namespace voxtrel::gemma_engine
