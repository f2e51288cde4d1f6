// The language-model runtime is not part of this build: no server is ever resident, so a model
// file cannot be loaded and a cleanup request finds nothing to talk to.
#include <filesystem>
#include <system_error>

#include "formatting_engine/formatting_engine.h"

namespace voxtrel::formatting_engine {

namespace {

bool metadata_readable(std::string_view path) {
    std::error_code ec;
    (void)std::filesystem::status(std::filesystem::path(path), ec);
    return !ec;
}

}  // namespace

support::Status load_model(std::string_view path) {
    if (!metadata_readable(path)) return support::err("Formatting model not found: " + std::string(path));
    return support::err("The local formatting runtime is not available in this build");
}

support::Result<std::string> format_with_llama(std::string_view model_path, std::string_view, std::string_view,
                                               const std::vector<std::string>&) {
    if (!metadata_readable(model_path)) return support::err("Formatting model not found: " + std::string(model_path));
    return support::err("The selected formatting model is not loaded");
}

}  // namespace voxtrel::formatting_engine
