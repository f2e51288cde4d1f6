#include "whisper_engine/whisper_engine.h"

#include "support/log.h"

namespace voxtrel::whisper_engine {
namespace {

support::PoisonLock<std::optional<LoadedModel>> CTX;

auto lock_ctx() { return CTX.lock_recovering("whisper: CTX"); }

}  // namespace

support::Result<std::string> transcribe(std::span<const float> samples, std::string_view language,
                                        const std::vector<std::string>& vocabulary) {
    (void)samples;
    (void)language;
    (void)vocabulary;
    auto ctx = lock_ctx();
    if (!ctx->has_value()) return support::err("No whisper model loaded");
    // Models are loaded by the engine loader; until it is part of the build nothing can be resident.
    return support::err("No whisper model loaded");
}

void unload_model() {
    support::log_line("whisper: unloading model");
    auto ctx = lock_ctx();
    ctx->reset();
}

std::optional<std::string> get_whisper_model_name() {
    auto ctx = lock_ctx();
    if (!ctx->has_value()) return std::nullopt;
    return (*ctx)->name;
}

bool is_loaded() {
    auto ctx = lock_ctx();
    return ctx->has_value();
}

}  // namespace voxtrel::whisper_engine
