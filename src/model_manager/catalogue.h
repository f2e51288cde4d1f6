#pragma once
// The two fixed model tables (speech and cleanup), the mapping of legacy speech ids, and the
// rows and progress records the page receives.
//
// The tables are compiled in and never change; lookups hand out pointers into them that stay
// valid for the whole process.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace voxtrel::model_manager {

// Where an entry's artifact is fetched from; the base address of each source is a setting
// (download_urls.h), the rest of the URL is fixed by the entry.
enum class DownloadSource {
    none,      // nothing to fetch this way (built-in entries, cleanup models)
    whisper,   // <base>/resolve/main/<file>
    sherpa,    // <base>/releases/download/asr-models/<folder>.tar.bz2
    gemma,     // <base>/<repository>/resolve/main/<file> (Gemma 4)
    gemma_3n,  // same form, the Gemma 3n publisher account
};

struct ModelInfo {
    std::string_view id;
    std::string_view filename;  // artifact in the models folder (a folder for ONNX models)
    std::string_view label;
    std::string_view description;
    std::string_view engine;        // engine tag, see below
    std::string_view download_url;  // URL on the default bases (download_urls.h); empty when not fetched so
    uint64_t size_bytes;
    uint64_t memory_bytes;
    DownloadSource source;
    std::string_view repository;  // Gemma sources only: the repository under the account
};

// Engine tags. Dispatch compares "apple", "whisper" and "litert_lm" exactly, "sherpa_" as prefix.
inline constexpr std::string_view ENGINE_WHISPER = "whisper";
inline constexpr std::string_view ENGINE_SHERPA_MOONSHINE = "sherpa_moonshine";
inline constexpr std::string_view ENGINE_SHERPA_TRANSDUCER = "sherpa_transducer";
inline constexpr std::string_view ENGINE_SHERPA_CANARY = "sherpa_canary";
inline constexpr std::string_view ENGINE_LITERT_LM = "litert_lm";
inline constexpr std::string_view ENGINE_APPLE = "apple";
inline constexpr std::string_view ENGINE_FORMATTER = "formatter";
bool is_sherpa_engine(std::string_view engine);  // begins with "sherpa_"

// The local engine that runs a speech model id (legacy forms included): Sherpa ONNX and Gemma for
// the catalogue entries of their families, whisper for every other id, also an unknown one.
enum class LocalEngine { whisper, sherpa, gemma };
LocalEngine local_engine_for(std::string_view id);

// Ids and names with a special role.
inline constexpr std::string_view SYSTEM_SPEECH_MODEL_ID = "stt-whisperkit";  // always present
inline constexpr std::string_view DEFAULT_SPEECH_MODEL_ID = "turbo-q5";       // when nothing is stored
inline constexpr std::string_view BUILTIN_CLEANUP_MODEL_ID = "fmt-apple";
inline constexpr std::string_view BUILTIN_CLEANUP_FILENAME = "apple-foundation-onboard";

extern const std::array<ModelInfo, 25> SPEECH_MODELS;
extern const std::array<ModelInfo, 4> FORMATTING_MODELS;

// Maps the eight legacy "-ctx" speech ids to their catalogue ids; every other text comes back
// unchanged (case-sensitive, no trimming). Apply it to every speech id that arrives.
std::string canonical_model_id(std::string_view id);

// The first speech entry whose id equals `canonical_id` byte for byte, or null.
const ModelInfo* find_speech_model(std::string_view canonical_id);
// The cleanup entry with exactly this id, or null. Cleanup ids have no legacy forms.
const ModelInfo* find_formatting_model(std::string_view id);

// One row of a model list.
struct ModelStatus {
    std::string id;
    std::string filename;
    std::string label;
    std::string description;
    std::string engine;
    uint64_t size_bytes = 0;
    uint64_t memory_bytes = 0;
    bool downloaded = false;
    bool downloadable = false;
    bool active = false;
};

// Payload of the download progress events.
struct DownloadProgress {
    std::string id;
    uint64_t downloaded = 0;
    uint64_t total = 0;
    bool done = false;
};

Json to_json(const ModelStatus& row);
Json to_json(const std::vector<ModelStatus>& rows);  // a JSON array
Json to_json(const DownloadProgress& progress);      // "error" is always null

// Rows for one entry; these look at the disk (the downloaded test) but not at the setting files.
ModelStatus speech_model_status(const ModelInfo& entry, std::string_view active_id);
ModelStatus formatting_model_status(const ModelInfo& entry, std::string_view active_id);

// One row per table entry, in table order. list_models reads the active speech id once and so
// may correct "active_model.txt".
std::vector<ModelStatus> list_models();
std::vector<ModelStatus> list_formatting_models();

}  // namespace voxtrel::model_manager
