/*
 * Names the files a Sherpa model folder must hold for each engine tag, and checks a folder for
 * them. required_files_for maps the three known tags to fixed lists and every other tag to an
 * empty span. validate_required_files turns that empty span into an "Unsupported" error and
 * otherwise stops at the first file whose metadata cannot be read, reporting its full path.
 */
#include "model_manager/required_files.h"

#include <sys/stat.h>

#include <array>

#include "model_manager/catalogue.h"

namespace fs = std::filesystem;

namespace voxtrel::model_manager {

namespace {

// Names relative to the model folder; the arrays have static storage, so the spans handed out stay
// valid.
constexpr std::array<std::string_view, 3> CANARY_FILES = {"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"};
constexpr std::array<std::string_view, 4> TRANSDUCER_FILES = {"encoder.int8.onnx", "decoder.int8.onnx",
                                                              "joiner.int8.onnx", "tokens.txt"};
constexpr std::array<std::string_view, 5> MOONSHINE_FILES = {
    "preprocess.onnx", "encode.int8.onnx", "uncached_decode.int8.onnx", "cached_decode.int8.onnx", "tokens.txt"};

}  // namespace

std::span<const std::string_view> required_files_for(std::string_view engine) {
    if (engine == ENGINE_SHERPA_CANARY) return CANARY_FILES;
    if (engine == ENGINE_SHERPA_TRANSDUCER) return TRANSDUCER_FILES;
    if (engine == ENGINE_SHERPA_MOONSHINE) return MOONSHINE_FILES;
    // Any other tag, including engines outside the Sherpa family, gets an empty span.
    return {};
}

support::Status validate_required_files(std::string_view engine, const fs::path& folder) {
    const auto files = required_files_for(engine);
    if (files.empty()) return support::err("Unsupported Sherpa engine: " + std::string(engine));
    for (std::string_view file : files) {
        const fs::path path = folder / std::string(file);
        struct stat st {};
        // Metadata with links followed; any failure counts as missing, a folder passes.
        if (::stat(path.c_str(), &st) != 0) return support::err("Missing Sherpa model file: " + path.string());
    }
    // An empty Status is success: every listed file was found.
    return {};
}

}  // namespace voxtrel::model_manager
