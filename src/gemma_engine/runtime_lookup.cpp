/*
 * Finds the litert-lm runtime program: runtime_binary builds the fixed candidate list and passes
 * the search to platform::find_program, turning its outcome into a path or a user-facing error.
 * ensure_runtime_available reduces that to a status.
 */
#include "gemma_engine/runtime_lookup.h"

#include <cstdlib>
#include <vector>

#include "platform/command_runner/program_lookup.h"

namespace voxtrel::gemma_engine {

support::Result<std::filesystem::path> runtime_binary() {
    std::vector<std::filesystem::path> fixed;
    // An unset or empty HOME adds no fixed candidate, so only the environment variable and the
    // PATH search remain.
    if (const char* home = std::getenv("HOME"); home && *home)
        fixed.push_back(std::filesystem::path(home) / ".local/bin/litert-lm");
    auto found = platform::find_program("VOXTREL_LITERT_LM_BIN", fixed, "litert-lm");
    if (found.path) return *found.path;
    if (found.which_error) return support::err("Could not locate LiteRT-LM: " + *found.which_error);
    return support::err(
        "Gemma audio needs the local LiteRT-LM runtime. Install it once with `uv tool install "
        "litert-lm`, then select the model again.");
}

support::Status ensure_runtime_available() {
    auto binary = runtime_binary();
    if (!binary) return support::err(binary.error());
    return {};
}

}  // namespace voxtrel::gemma_engine
