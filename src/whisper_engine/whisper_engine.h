#pragma once
// The in-process whisper engine: at most one resident model, transcription of finished
// recordings with it. Every log line begins "whisper: ".
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/poison_lock.h"
#include "support/result.h"

namespace voxtrel::whisper_engine {

// The resident model. `ctx` owns the engine's context; a transcription holds a second reference
// while it runs.
struct LoadedModel {
    std::string name;  // file name of the model, "unknown" when it has none
    std::shared_ptr<void> ctx;
};

// Mono 16 kHz samples (16-bit values divided by 32768). The trimmed transcript, or
// "No whisper model loaded" when nothing is resident. Holds the model lock for the whole run.
support::Result<std::string> transcribe(std::span<const float> samples, std::string_view language,
                                        const std::vector<std::string>& vocabulary);
// Logs "whisper: unloading model" and drops the resident model, if any.
void unload_model();
std::optional<std::string> get_whisper_model_name();
bool is_loaded();

}  // namespace voxtrel::whisper_engine
