#pragma once
// The in-process whisper engine: at most one resident model, transcription of finished
// recordings with it. Every log line begins "whisper: ".
#include <filesystem>
#include <functional>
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

// ggml's CPU backend comes as one library per instruction-set level, libggml-cpu-<variant>.so
// ("x64" runs on every x86-64 CPU). Loads the best one this CPU runs from `folder` (empty: the
// folder libggml itself was loaded from, where the build and scripts/install.sh put them) and
// logs "whisper: CPU variant {variant} from {path}" once. A file whose headers or segments do not
// fit inside it (cut short, not an ELF shared library) is never handed to the loader; the others
// are scored in one helper program (cpu_variants.h) unless their scores are remembered, and only
// the winner is opened here. A variant that fails to open there, crashes, gives no score in time,
// or has no ggml_backend_score is left out, and one that wins but gives no CPU backend is passed
// over for the next; each gets a line "whisper: CPU variant {variant} skipped, {path}: {why}" or
// "... passed over, {path}: {why}". The first call decides for the whole process, later calls
// return its answer whatever their folder; load_model makes that call when nothing did before,
// on the thread that loads. Returns the variant's name, or an error when no CPU backend loaded.
support::Result<std::string> load_cpu_backend(const std::filesystem::path& folder = {});

// Keeps the variants' scores in `file` between starts (written 0600, read at the next choice),
// so that a start whose variants are the very same files on the same CPU scores none of them.
// Empty: in memory for the process only (the default).
void remember_cpu_variant_scores_in(const std::filesystem::path& file);

// Loads the model file at `path` unless a model of the same file name is resident (only the
// name is compared, never the folder). Loads are serialised; the previous model is dropped
// before the new one is read, so a failed load leaves nothing resident. Errors:
// "Model file not found: {path}" (the resident model stays), "Invalid path encoding",
// "Failed to load whisper model: {reason}".
support::Status load_model(const std::filesystem::path& path);

// load_model with one more test of the path, run after the not-found step; its error is
// returned as it is and leaves the resident model in place.
using PathCheck = std::function<support::Status(const std::filesystem::path&)>;
support::Status load_model_checked(const std::filesystem::path& path, const PathCheck& check);

// Mono 16 kHz samples (16-bit values divided by 32768). The trimmed transcript, or an error
// ("No whisper model loaded", "Failed to create whisper state: {}", "Whisper inference failed: {}").
// Holds the model lock for the whole run. A NUL inside the language or a vocabulary term fails
// the transcription (the library reads NUL-terminated text, so it would see another request).
support::Result<std::string> transcribe(std::span<const float> samples, std::string_view language,
                                        const std::vector<std::string>& vocabulary);
// Logs "whisper: unloading model" and drops the resident model, if any.
void unload_model();
std::optional<std::string> get_whisper_model_name();
bool is_loaded();

// "Glossary: Alpha, Beta." for the terms Alpha and Beta (each unchanged); empty for none.
std::string initial_prompt_for(const std::vector<std::string>& vocabulary);

// The path as the log and the messages show it: in double quotes, special characters and bytes
// that are not UTF-8 escaped.
std::string debug_path(const std::filesystem::path& path);

}  // namespace voxtrel::whisper_engine
