#include "sherpa_engine/sherpa_engine.h"

#include "support/log.h"

namespace voxtrel::sherpa_engine {
namespace {

ActiveModelLock ACTIVE_MODEL;

}  // namespace

ActiveModelLock::Guard lock_active_model() {
    return ACTIVE_MODEL.lock_dropping("sherpa_engine: ACTIVE_MODEL", std::nullopt);
}

support::Result<std::string> transcribe(std::span<const int16_t> samples, std::string_view language,
                                        const std::vector<std::string>& vocabulary) {
    (void)samples;
    (void)language;
    (void)vocabulary;
    auto active = lock_active_model();
    if (!active->has_value()) return support::err("No Sherpa model loaded");
    // Recognizers are created by the engine loader; until it is part of the build nothing can be
    // resident here.
    return support::err("No Sherpa model loaded");
}

void unload_model() {
    {
        auto active = lock_active_model();
        active->reset();
    }
    support::log_line("sherpa_engine: unloaded model");
}

}  // namespace voxtrel::sherpa_engine
