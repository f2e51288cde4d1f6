#pragma once
// The in-process ONNX speech engine: at most one resident recognizer. Every log line begins
// "sherpa_engine: ".
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/poison_lock.h"
#include "support/result.h"

namespace voxtrel::sherpa_engine {

struct ActiveSherpaModel {
    std::string id;         // canonical catalogue id
    std::string language;   // the dictation language the recognizer was built with
    std::string_view engine;  // the entry's engine tag
    std::shared_ptr<void> recognizer;  // destroyed with the record
};

using ActiveModelLock = support::PoisonLock<std::optional<ActiveSherpaModel>>;

// ACTIVE_MODEL, held until the guard goes. A poisoned lock logs
// "sherpa_engine: ACTIVE_MODEL mutex was poisoned; recovering" and drops the resident model.
ActiveModelLock::Guard lock_active_model();

// Mono 16 kHz samples. The transcript, or "No Sherpa model loaded" when nothing is resident.
support::Result<std::string> transcribe(std::span<const int16_t> samples, std::string_view language,
                                        const std::vector<std::string>& vocabulary);
// Drops the resident model, then logs "sherpa_engine: unloaded model".
void unload_model();

}  // namespace voxtrel::sherpa_engine
