#pragma once
// The in-process ONNX speech engine (sherpa-onnx offline recognizer, CPU): at most one resident
// recognizer for the Parakeet TDT ("sherpa_transducer"), Moonshine ("sherpa_moonshine") and
// Canary ("sherpa_canary") families. Every log line begins "sherpa_engine: ".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model_manager/catalogue.h"
#include "sherpa_engine/sherpa_onnx_abi.h"
#include "support/poison_lock.h"
#include "support/result.h"

namespace voxtrel::sherpa_engine {

struct ActiveSherpaModel {
    std::string id;                    // canonical catalogue id
    std::string language;              // the dictation language the recognizer was built with
    std::string_view engine;           // the entry's engine tag
    std::shared_ptr<void> recognizer;  // destroyed with the record
};

using ActiveModelLock = support::PoisonLock<std::optional<ActiveSherpaModel>>;

// ACTIVE_MODEL, held until the guard goes. A poisoned lock logs
// "sherpa_engine: ACTIVE_MODEL mutex was poisoned; recovering" and drops the resident model.
ActiveModelLock::Guard lock_active_model();

// A recognizer configuration with the texts it points at. The C record handed to the library
// points into this object, so it must stay alive (and in place) while the record is used.
struct RecognizerConfig {
    std::string engine;  // family tag
    std::string tokens;
    std::string transducer_encoder, transducer_decoder, transducer_joiner;
    std::string moonshine_preprocessor, moonshine_encoder, moonshine_uncached_decoder, moonshine_cached_decoder;
    std::string canary_encoder, canary_decoder, canary_language;
    std::string model_type;
    bool debug = false;  // the library echoes the configuration it read (on standard error)

    RecognizerConfig() = default;
    RecognizerConfig(const RecognizerConfig&) = default;
    RecognizerConfig& operator=(const RecognizerConfig&) = default;

    // Zeroed (the library's defaults), then this engine's settings.
    SherpaOnnxOfflineRecognizerConfig c_config() const;
    // The ONNX files of the family, in the order of the family's required files.
    std::vector<std::string> model_files() const;
};

// The Canary source and target language for a dictation language: its part before the first
// '_' or '-', ASCII lower-cased, "en" when empty; only en, es, de and fr are accepted.
support::Result<std::string> canary_language_code(std::string_view language);

// The configuration for the family `engine` with the model in `folder`. Errors:
// "Unsupported Sherpa engine: {tag}", the Canary language message.
support::Result<RecognizerConfig> recognizer_config_for(std::string_view engine, const std::filesystem::path& folder,
                                                        std::string_view language);

// Checks the model folder for what makes the library end the process instead of failing (see
// model_checks.cpp), then creates the recognizer. Any failure: "Failed to create Sherpa recognizer".
support::Result<std::shared_ptr<void>> create_recognizer(const RecognizerConfig& config);

// Mono 16 kHz samples. The transcript (may be empty) or an error text. Holds ACTIVE_MODEL for the
// whole run; a resident Canary model built for another language is rebuilt first.
support::Result<std::string> transcribe(std::span<const int16_t> samples, std::string_view language,
                                        const std::vector<std::string>& vocabulary);
// Makes `entry`, whose files are in `folder`, the resident model for `language`: a resident model
// of the same id is kept (for Canary, only with the same language) and logs "sherpa_engine:
// model already loaded <id>"; otherwise checks the files, drops the resident model, builds the
// new one and logs "sherpa_engine: loaded <id>".
support::Status load_model(const model_manager::ModelInfo& entry, const std::filesystem::path& folder,
                           std::string_view language);
// Drops the resident model, then logs "sherpa_engine: unloaded model".
void unload_model();

// The path as UTF-8 text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_string(const std::filesystem::path& path);

// Each vocabulary term (trimmed; blank ones skipped), in order, replaces the occurrences of
// itself that differ only in ASCII case and stand alone (no letter, digit or '_' beside them).
std::string apply_vocabulary_casing(std::string text, const std::vector<std::string>& vocabulary);

// What the engine asks of the library, in three calls; tests put a stand-in here for the
// families that have no generated model. Null restores the library.
struct RecognizerBackend {
    const void* (*create)(const SherpaOnnxOfflineRecognizerConfig* config);
    // The result record as JSON text, or nothing when the library returned none.
    std::optional<std::string> (*decode)(const void* recognizer, std::span<const float> samples);
    void (*destroy)(const void* recognizer);
};
void set_recognizer_backend(const RecognizerBackend* backend);

}  // namespace voxtrel::sherpa_engine
