/*
 * Holds the compiled-in speech and cleanup model tables, with lookups and row builders over them.
 * Speech entries are written without URLs. default_urls builds each URL at compile time from the
 * entry's source and that source's default base, storing it in fixed character buffers. with_urls
 * then joins the entries with views into those buffers to form SPEECH_MODELS. Lookups expect a
 * canonical id, so callers map legacy ids through canonical_model_id first. The status functions
 * copy an entry into an owning row and add the downloaded, downloadable and active flags that the
 * list functions and to_json pass on.
 */
#include "model_manager/catalogue.h"

#include <utility>

#include "model_manager/download_urls.h"
#include "model_manager/models_folder.h"

namespace voxtrel::model_manager {
namespace {

// A speech entry as written below: everything but its download URL, which is built from the
// source's default base and path form (download_urls.h), so it cannot disagree with them.
struct SpeechEntry {
    std::string_view id;
    std::string_view filename;
    std::string_view label;
    std::string_view description;
    std::string_view engine;
    uint64_t size_bytes;
    uint64_t memory_bytes;
    // Together with repository and filename, this picks the URL form that default_urls builds.
    DownloadSource source;
    std::string_view repository;
};

// Static storage for the compiled URLs the entries' `download_url` views point into.
struct UrlText {
    // 160 bytes bound every default URL; a longer one stops compilation in default_urls.
    std::array<char, 160> chars{};
    size_t size = 0;
};

// Called only in constant evaluation for SPEECH_URLS, so the throw below becomes a compile error
// rather than a runtime exception, and the std::string here never outlives its loop iteration.
template <size_t N>
constexpr std::array<UrlText, N> default_urls(const std::array<SpeechEntry, N>& entries) {
    std::array<UrlText, N> texts{};
    for (size_t i = 0; i < N; ++i) {
        const SpeechEntry& e = entries[i];
        const std::string url =
            download_url_on(download_base_setting(e.source).default_base, e.source, e.repository, e.filename);
        // Checked before copying, so the loop below never writes past the fixed buffer.
        if (url.size() > texts[i].chars.size()) throw "a download URL is longer than UrlText holds";
        for (size_t k = 0; k < url.size(); ++k) texts[i].chars[k] = url[k];
        texts[i].size = url.size();
    }
    return texts;
}

template <size_t N>
constexpr std::array<ModelInfo, N> with_urls(const std::array<SpeechEntry, N>& entries,
                                             const std::array<UrlText, N>& urls) {
    std::array<ModelInfo, N> out{};
    for (size_t i = 0; i < N; ++i) {
        const SpeechEntry& e = entries[i];
        // The view points into `urls`, so that array must outlive the result; SPEECH_URLS is a
        // namespace-scope constant and does.
        const std::string_view url(urls[i].chars.data(), urls[i].size);
        out[i] = {e.id, e.filename,   e.label,        e.description, e.engine,
                  url,  e.size_bytes, e.memory_bytes, e.source,      e.repository};
    }
    return out;
}

// The size 25 must match SPEECH_URLS and the extern declaration of SPEECH_MODELS. Only entries
// with source gemma or gemma_3n fill in the repository.
constexpr std::array<SpeechEntry, 25> SPEECH_ENTRIES = {{
    {"tiny", "ggml-tiny.bin", "Whisper Very Small", "Fastest, lower accuracy. Good for testing.", "whisper",
     77691713ull, 180000000ull, DownloadSource::whisper, ""},
    {"tiny-q5", "ggml-tiny-q5_1.bin", "Whisper Very Small Q5",
     "Smallest quantized Whisper option. Fast, lower accuracy.", "whisper", 32152673ull, 110000000ull,
     DownloadSource::whisper, ""},
    {"base", "ggml-base.bin", "Whisper Small", "Fast, decent accuracy for short phrases.", "whisper", 147951465ull,
     300000000ull, DownloadSource::whisper, ""},
    {"base-q5", "ggml-base-q5_1.bin", "Whisper Small Q5",
     "Quantized Whisper base model. Better speed and storage than full base.", "whisper", 59707625ull, 180000000ull,
     DownloadSource::whisper, ""},
    {"turbo-q5", "ggml-large-v3-turbo-q5_0.bin", "Whisper Medium", "Best speed/quality balance. Recommended.",
     "whisper", 574041195ull, 900000000ull, DownloadSource::whisper, ""},
    {"tiny-en", "ggml-tiny.en.bin", "Whisper Very Small (English-only)", "Fastest English model for quick notes.",
     "whisper", 77704715ull, 180000000ull, DownloadSource::whisper, ""},
    {"tiny-en-q5", "ggml-tiny.en-q5_1.bin", "Whisper Very Small Q5 (English-only)",
     "Smallest quantized English Whisper option for quick notes.", "whisper", 32166155ull, 110000000ull,
     DownloadSource::whisper, ""},
    {"base-en", "ggml-base.en.bin", "Whisper Small (English-only)",
     "Fast English model with better short-phrase accuracy.", "whisper", 147964211ull, 300000000ull,
     DownloadSource::whisper, ""},
    {"base-en-q5", "ggml-base.en-q5_1.bin", "Whisper Small Q5 (English-only)",
     "Quantized English Whisper base model with lower storage use.", "whisper", 59721011ull, 180000000ull,
     DownloadSource::whisper, ""},
    {"small", "ggml-small.bin", "Whisper Standard", "Balanced multilingual model for longer dictation.", "whisper",
     487601967ull, 850000000ull, DownloadSource::whisper, ""},
    {"small-q5", "ggml-small-q5_1.bin", "Whisper Standard Q5",
     "Quantized Whisper small model for longer dictation with less storage.", "whisper", 190085487ull, 450000000ull,
     DownloadSource::whisper, ""},
    {"small-en", "ggml-small.en.bin", "Whisper Standard (English-only)", "Balanced English model for longer dictation.",
     "whisper", 487614201ull, 850000000ull, DownloadSource::whisper, ""},
    {"small-en-q5", "ggml-small.en-q5_1.bin", "Whisper Standard Q5 (English-only)",
     "Quantized English Whisper small model for longer dictation.", "whisper", 190098681ull, 450000000ull,
     DownloadSource::whisper, ""},
    {"medium", "ggml-medium.bin", "Whisper Large (legacy)", "Older large model with broad language coverage.",
     "whisper", 1533763059ull, 2200000000ull, DownloadSource::whisper, ""},
    {"turbo", "ggml-large-v3-turbo.bin", "Whisper Medium HQ", "Higher accuracy, larger download.", "whisper",
     1624555275ull, 2300000000ull, DownloadSource::whisper, ""},
    {"large-v3", "ggml-large-v3.bin", "Whisper Very Big", "Maximum accuracy. Slower, 3+ GB download.", "whisper",
     3095033483ull, 4200000000ull, DownloadSource::whisper, ""},
    {"stt-moonshine", "sherpa-onnx-moonshine-tiny-en-int8", "Moonshine STT (Tiny)",
     "Real Moonshine ONNX model for fast English on-device transcription.", "sherpa_moonshine", 107600538ull,
     300000000ull, DownloadSource::sherpa, ""},
    {"stt-moonshine-base", "sherpa-onnx-moonshine-base-en-int8", "Moonshine STT (Base)",
     "Larger Moonshine ONNX model for higher-accuracy English on-device transcription.", "sherpa_moonshine",
     250807309ull, 650000000ull, DownloadSource::sherpa, ""},
    {"stt-whisperkit", "apple-speech-built-in", "System speech (PocketSphinx)",
     "Linux built-in speech recognition (PocketSphinx, US English) with Voxtrel recording and paste flow.", "apple",
     0ull, 0ull, DownloadSource::none, ""},
    {"stt-parakeet", "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8", "NVIDIA Parakeet",
     "Real Parakeet TDT 0.6B v3 INT8 ONNX model for local multilingual transcription.", "sherpa_transducer",
     487170055ull, 1400000000ull, DownloadSource::sherpa, ""},
    {"stt-canary", "sherpa-onnx-nemo-canary-180m-flash-en-es-de-fr-int8", "NVIDIA Canary",
     "NVIDIA Canary Flash INT8 ONNX. Local speech recognition in English, Spanish, and French.", "sherpa_canary",
     153692328ull, 650000000ull, DownloadSource::sherpa, ""},
    {"stt-gemma-4-e2b", "gemma-4-E2B-it.litertlm", "Gemma 4 E2B",
     "Google Gemma 4 audio-capable LiteRT-LM model for local audio transcription.", "litert_lm", 2588147712ull,
     1700000000ull, DownloadSource::gemma, "gemma-4-E2B-it-litert-lm"},
    {"stt-gemma-4-e4b", "gemma-4-E4B-it.litertlm", "Gemma 4 E4B",
     "Higher-capacity Google Gemma 4 audio-capable LiteRT-LM model.", "litert_lm", 3659530240ull, 3300000000ull,
     DownloadSource::gemma, "gemma-4-E4B-it-litert-lm"},
    {"stt-gemma-4-12b", "gemma-4-12B-it.litertlm", "Gemma 4 12B",
     "Large Google Gemma 4 audio-capable LiteRT-LM model for high-quality local transcription on powerful computers.",
     "litert_lm", 6547589312ull, 12000000000ull, DownloadSource::gemma, "gemma-4-12B-it-litert-lm"},
    {"stt-gemma-3n", "gemma-3n-E2B-it-int4.litertlm", "Gemma 3n",
     "Gemma Terms of Use; publicly downloadable community LiteRT-LM conversion.", "litert_lm", 3655827456ull,
     3800000000ull, DownloadSource::gemma_3n, "gemma-3n-E2B-it-litert-lm"},
}};
// Kept as a separate constexpr array so the URL text has static storage that the views in
// SPEECH_MODELS can point into.
constexpr std::array<UrlText, 25> SPEECH_URLS = default_urls(SPEECH_ENTRIES);

}  // namespace

// constinit forces the table to be built at compile time, so code in other files can read it
// during their own static initialisation.
constinit const std::array<ModelInfo, 25> SPEECH_MODELS = with_urls(SPEECH_ENTRIES, SPEECH_URLS);

// Cleanup entries carry an empty download_url and source none. Their address comes from
// formatting_model_download_url, and formatting_model_status decides downloadable by id.
const std::array<ModelInfo, 4> FORMATTING_MODELS = {{
    {"fmt-apple", "apple-foundation-onboard", "Built-in Cleanup",
     "Zero-download local cleanup for punctuation, capitalization, and common dictation artifacts.", "formatter", "",
     0ull, 0ull, DownloadSource::none, ""},
    {"fmt-small", "Qwen3-0.6B-Q4_K_M.gguf", "Small (Qwen 3 0.6B)", "Fast formatting, minimal resources. Recommended.",
     "formatter", "", 396705472ull, 650000000ull, DownloadSource::none, ""},
    {"fmt-medium", "Qwen3-1.7B-Q4_K_M.gguf", "Medium (Qwen 3 1.7B)", "Better formatting quality, moderate resources.",
     "formatter", "", 1107409472ull, 1500000000ull, DownloadSource::none, ""},
    {"fmt-large", "Qwen3-4B-Q4_K_M.gguf", "Large (Qwen 3 4B)", "Best formatting quality, larger download.", "formatter",
     "", 2497281312ull, 3200000000ull, DownloadSource::none, ""},
}};

// A prefix test, so every tag beginning with sherpa_ counts, such as sherpa_moonshine,
// sherpa_transducer and sherpa_canary.
bool is_sherpa_engine(std::string_view engine) { return engine.starts_with("sherpa_"); }

LocalEngine local_engine_for(std::string_view id) {
    // The id is canonicalised first, so "stt-canary-ctx" resolves like "stt-canary". An unknown
    // id, and entries tagged apple or whisper, fall through to whisper.
    const ModelInfo* entry = find_speech_model(canonical_model_id(id));
    if (entry && is_sherpa_engine(entry->engine)) return LocalEngine::sherpa;
    if (entry && entry->engine == ENGINE_LITERT_LM) return LocalEngine::gemma;
    return LocalEngine::whisper;
}

std::string canonical_model_id(std::string_view id) {
    // Exact, case-sensitive comparison against eight pairs: "stt-parakeet-ctx" becomes
    // "stt-parakeet", while "STT-parakeet-ctx" or any unlisted id is returned as given.
    static constexpr std::pair<std::string_view, std::string_view> legacy[] = {
        {"stt-moonshine-ctx", "stt-moonshine-base"}, {"stt-whisperkit-ctx", "stt-whisperkit"},
        {"stt-parakeet-ctx", "stt-parakeet"},        {"stt-canary-ctx", "stt-canary"},
        {"stt-gemma-3n-ctx", "stt-gemma-3n"},        {"stt-gemma-4-e2b-ctx", "stt-gemma-4-e2b"},
        {"stt-gemma-4-e4b-ctx", "stt-gemma-4-e4b"},  {"stt-gemma-4-12b-ctx", "stt-gemma-4-12b"},
    };
    for (const auto& [old_id, current] : legacy)
        if (id == old_id) return std::string(current);
    return std::string(id);
}

const ModelInfo* find_speech_model(std::string_view canonical_id) {
    // A linear search over the 25 entries; the returned pointer is into the static table and stays
    // valid for the whole program.
    for (const auto& entry : SPEECH_MODELS)
        if (entry.id == canonical_id) return &entry;
    return nullptr;
}

const ModelInfo* find_formatting_model(std::string_view id) {
    for (const auto& entry : FORMATTING_MODELS)
        if (entry.id == id) return &entry;
    return nullptr;
}

Json to_json(const ModelStatus& row) {
    Json j = Json::object();
    j["id"] = row.id;
    j["filename"] = row.filename;
    j["label"] = row.label;
    j["description"] = row.description;
    j["engine"] = row.engine;
    j["size_bytes"] = row.size_bytes;
    j["memory_bytes"] = row.memory_bytes;
    j["downloaded"] = row.downloaded;
    j["downloadable"] = row.downloadable;
    j["active"] = row.active;
    return j;
}

Json to_json(const std::vector<ModelStatus>& rows) {
    Json list = Json::array();
    for (const auto& row : rows) list.push_back(to_json(row));
    return list;
}

Json to_json(const DownloadProgress& progress) {
    Json j = Json::object();
    j["id"] = progress.id;
    j["downloaded"] = progress.downloaded;
    j["total"] = progress.total;
    j["done"] = progress.done;
    j["error"] = nullptr;  // failures reach the page as the command's error text instead
    return j;
}

namespace {

// Copies only the catalogue fields into owning strings; the three flags stay false until the
// caller sets them.
ModelStatus copy_of(const ModelInfo& entry) {
    ModelStatus row;
    row.id = entry.id;
    row.filename = entry.filename;
    row.label = entry.label;
    row.description = entry.description;
    row.engine = entry.engine;
    row.size_bytes = entry.size_bytes;
    row.memory_bytes = entry.memory_bytes;
    return row;
}

}  // namespace

ModelStatus speech_model_status(const ModelInfo& entry, std::string_view active_id) {
    ModelStatus row = copy_of(entry);
    // downloaded looks at the disk and downloadable is true exactly when the entry has a compiled
    // URL. active compares against the id as given, so an active id must already be canonical to
    // match.
    row.downloaded = is_model_info_downloaded(entry);
    row.downloadable = !entry.download_url.empty();
    row.active = entry.id == active_id;
    return row;
}

ModelStatus formatting_model_status(const ModelInfo& entry, std::string_view active_id) {
    ModelStatus row = copy_of(entry);
    // The built-in cleanup entry counts as downloaded without a disk check; every other entry
    // needs a file in the models folder. Only the built-in entry is not downloadable.
    row.downloaded = entry.filename == BUILTIN_CLEANUP_FILENAME || downloaded_model_path(entry.filename).has_value();
    row.downloadable = entry.id != BUILTIN_CLEANUP_MODEL_ID;
    row.active = entry.id == active_id;
    return row;
}

std::vector<ModelStatus> list_models() {
    // The active id is read once before the loop, so every row compares against the same value.
    const std::string active = get_active_model_id();
    std::vector<ModelStatus> rows;
    rows.reserve(SPEECH_MODELS.size());
    for (const auto& entry : SPEECH_MODELS) rows.push_back(speech_model_status(entry, active));
    return rows;
}

std::vector<ModelStatus> list_formatting_models() {
    // Same shape as list_models, for the four cleanup entries.
    const std::string active = get_active_formatting_model_id();
    std::vector<ModelStatus> rows;
    rows.reserve(FORMATTING_MODELS.size());
    for (const auto& entry : FORMATTING_MODELS) rows.push_back(formatting_model_status(entry, active));
    return rows;
}

}  // namespace voxtrel::model_manager
