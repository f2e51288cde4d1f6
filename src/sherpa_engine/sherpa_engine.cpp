/*
 * Builds, holds and runs the single resident sherpa-onnx offline recognizer. recognizer_config_for
 * turns a family tag, a folder and a language into a RecognizerConfig. create_recognizer checks
 * that folder with check_model_folder, asks the installed backend for a recognizer and wraps it in
 * a Handle. load_model and transcribe keep the result in ACTIVE_MODEL under its lock. transcribe
 * first rebuilds a Canary recognizer built for another language, then converts the samples to
 * floats, decodes, takes "text" from the JSON result and applies vocabulary casing.
 */
#include "sherpa_engine/sherpa_engine.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "model_manager/catalogue.h"
#include "model_manager/models_folder.h"
#include "model_manager/required_files.h"
#include "sherpa_engine/model_checks.h"
#include "support/log.h"
#include "support/unicode.h"

namespace voxtrel::sherpa_engine {
namespace {

namespace fs = std::filesystem;
using support::log_line;

// The resident model; every reader and writer reaches it through lock_active_model.
ActiveModelLock ACTIVE_MODEL;

constexpr std::string_view kCanaryLanguageError =
    "NVIDIA Canary only transcribes English, Spanish, and French. Switch dictation language, or pick Whisper for "
    "other languages.";
constexpr std::string_view kCreateFailed = "Failed to create Sherpa recognizer";
// Told both to the feature extractor and to each waveform; nothing here resamples, so callers must
// pass 16 kHz audio.
constexpr int32_t kSampleRate = 16000;

// Uses a fresh stream per call: create it, feed every sample, decode, copy the JSON out, then
// destroy the stream. A failed stream creation or a null JSON gives nothing, which transcribe
// reports as "returned no result".
std::optional<std::string> library_decode(const void* recognizer, std::span<const float> samples) {
    auto* r = static_cast<const SherpaOnnxOfflineRecognizer*>(recognizer);
    const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(r);
    if (!stream) return std::nullopt;
    SherpaOnnxAcceptWaveformOffline(stream, kSampleRate, samples.data(), static_cast<int32_t>(samples.size()));
    SherpaOnnxDecodeOfflineStream(r, stream);
    std::optional<std::string> result;
    if (const char* json = SherpaOnnxGetOfflineStreamResultAsJson(stream)) {
        // The text is copied into the std::string before the library's buffer is released on the
        // next line.
        result = json;
        SherpaOnnxDestroyOfflineStreamResultJson(json);
    }
    SherpaOnnxDestroyOfflineStream(stream);
    return result;
}

// The default backend, forwarding to the C interface; the void pointers carry the library's
// recognizer handle.
const RecognizerBackend LIBRARY = {
    [](const SherpaOnnxOfflineRecognizerConfig* config) -> const void* {
        return SherpaOnnxCreateOfflineRecognizer(config);
    },
    library_decode,
    [](const void* recognizer) {
        SherpaOnnxDestroyOfflineRecognizer(static_cast<const SherpaOnnxOfflineRecognizer*>(recognizer));
    },
};

// Atomic so a backend swap and a concurrent create_recognizer do not race on the pointer; each
// create reads it once.
std::atomic<const RecognizerBackend*> BACKEND{&LIBRARY};

// A recognizer with the backend that made it: decoded and destroyed by that backend, whatever is
// installed by then.
struct Handle {
    const RecognizerBackend* backend;
    const void* recognizer;
    Handle(const RecognizerBackend* b, const void* r) : backend(b), recognizer(r) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Copying is deleted, so destroy runs once per recognizer, when the last shared_ptr owner lets
    // the Handle go.
    ~Handle() { backend->destroy(recognizer); }
};

// An empty field reaches the library as null rather than as a pointer to an empty text.
const char* text_or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

bool is_word_char(char32_t c) { return c == U'_' || support::is_alphanumeric(c); }

// Only A–Z change, and UTF-8 bytes of multi-byte scalars are all ≥ 0x80, so a lowered copy keeps
// every byte offset of the original; apply_vocabulary_casing relies on this.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The scalar that ends just before byte `at`.
char32_t scalar_before(std::string_view text, size_t at) {
    // Requires at > 0. Steps back over at most three continuation bytes (10xxxxxx), decodes from
    // there, and keeps the scalar only if decoding ends exactly at `at`; otherwise gives U+FFFD.
    // Example: "é" is C3 A9; with at = 2, start moves 1 → 0, the decode yields U+00E9 and stops at
    // 2.
    size_t start = at - 1;
    while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    char32_t c = support::next_scalar(text, pos);
    return pos == at ? c : 0xFFFD;
}

std::optional<std::string> result_text(const std::optional<std::string>& json) {
    if (!json) return std::nullopt;
    // The false argument disables exceptions, so malformed JSON comes back as a discarded value.
    auto parsed = nlohmann::json::parse(*json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    auto text = parsed.find("text");
    // A missing or non-string "text" counts as no result; an empty string is still a result.
    if (text == parsed.end() || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
}

}  // namespace

ActiveModelLock::Guard lock_active_model() {
    // std::nullopt is the value put in place of the resident model when the lock is found
    // poisoned.
    return ACTIVE_MODEL.lock_dropping("sherpa_engine: ACTIVE_MODEL", std::nullopt);
}

// Null reinstalls LIBRARY, so BACKEND never holds null and create_recognizer dereferences it
// unchecked.
void set_recognizer_backend(const RecognizerBackend* backend) { BACKEND.store(backend ? backend : &LIBRARY); }

std::string path_string(const fs::path& path) { return support::to_utf8(support::to_u32(path.native())); }

// The record holds c_str() pointers into this object's strings, so it is usable only while this
// object lives unchanged. Feature dimension 80, two threads, CPU and greedy search are the same
// for every family; an unknown engine tag leaves every model record zeroed.
SherpaOnnxOfflineRecognizerConfig RecognizerConfig::c_config() const {
    SherpaOnnxOfflineRecognizerConfig c{};
    c.feat_config.sample_rate = kSampleRate;
    c.feat_config.feature_dim = 80;
    auto& m = c.model_config;
    m.tokens = tokens.c_str();
    m.num_threads = 2;
    m.debug = debug ? 1 : 0;
    m.provider = "cpu";
    m.model_type = text_or_null(model_type);
    c.decoding_method = "greedy_search";
    if (engine == model_manager::ENGINE_SHERPA_TRANSDUCER) {
        m.transducer = {transducer_encoder.c_str(), transducer_decoder.c_str(), transducer_joiner.c_str()};
    } else if (engine == model_manager::ENGINE_SHERPA_MOONSHINE) {
        m.moonshine.preprocessor = moonshine_preprocessor.c_str();
        m.moonshine.encoder = moonshine_encoder.c_str();
        m.moonshine.uncached_decoder = moonshine_uncached_decoder.c_str();
        m.moonshine.cached_decoder = moonshine_cached_decoder.c_str();
    } else if (engine == model_manager::ENGINE_SHERPA_CANARY) {
        // Both language fields point at canary_language, so source and target always match.
        m.canary = {canary_encoder.c_str(), canary_decoder.c_str(), canary_language.c_str(), canary_language.c_str(),
                    1};
    }
    return c;
}

// An unknown engine gives an empty list; tokens is never in it.
std::vector<std::string> RecognizerConfig::model_files() const {
    if (engine == model_manager::ENGINE_SHERPA_TRANSDUCER)
        return {transducer_encoder, transducer_decoder, transducer_joiner};
    if (engine == model_manager::ENGINE_SHERPA_MOONSHINE)
        return {moonshine_preprocessor, moonshine_encoder, moonshine_uncached_decoder, moonshine_cached_decoder};
    if (engine == model_manager::ENGINE_SHERPA_CANARY) return {canary_encoder, canary_decoder};
    return {};
}

// Examples: "es_MX" → "es", "FR-ca" → "fr", "" or "_US" → empty prefix → "en", "pt-BR" → the
// language error. With no separator find_first_of gives npos and the whole text is the prefix.
support::Result<std::string> canary_language_code(std::string_view language) {
    std::string code(language.substr(0, language.find_first_of("_-")));
    if (code.empty()) return std::string("en");
    code = ascii_lowered(code);
    if (code == "en" || code == "es" || code == "de" || code == "fr") return code;
    return support::err(std::string(kCanaryLanguageError));
}

// Only builds paths; whether the files exist is checked by the callers (validate_required_files)
// and later by check_model_folder. Only the transducer family sets model_type, so the others hand
// the library null there. A Canary language is checked before any path is set.
support::Result<RecognizerConfig> recognizer_config_for(std::string_view engine, const fs::path& folder,
                                                        std::string_view language) {
    auto file = [&](std::string_view name) { return path_string(folder / std::string(name)); };
    RecognizerConfig config;
    config.engine = std::string(engine);
    config.tokens = file("tokens.txt");
    if (engine == model_manager::ENGINE_SHERPA_TRANSDUCER) {
        config.transducer_encoder = file("encoder.int8.onnx");
        config.transducer_decoder = file("decoder.int8.onnx");
        config.transducer_joiner = file("joiner.int8.onnx");
        config.model_type = "nemo_transducer";
    } else if (engine == model_manager::ENGINE_SHERPA_MOONSHINE) {
        config.moonshine_preprocessor = file("preprocess.onnx");
        config.moonshine_encoder = file("encode.int8.onnx");
        config.moonshine_uncached_decoder = file("uncached_decode.int8.onnx");
        config.moonshine_cached_decoder = file("cached_decode.int8.onnx");
    } else if (engine == model_manager::ENGINE_SHERPA_CANARY) {
        auto code = canary_language_code(language);
        if (!code) return support::err(code.error());
        config.canary_encoder = file("encoder.int8.onnx");
        config.canary_decoder = file("decoder.int8.onnx");
        config.canary_language = *code;
    } else {
        return support::err("Unsupported Sherpa engine: " + std::string(engine));
    }
    return config;
}

// The backend is read once and stored in the Handle, so whichever backend made a recognizer also
// decodes and destroys it. A refused folder, a thrown exception and a null result all give the
// same text to the caller; only the folder reason reaches the log.
support::Result<std::shared_ptr<void>> create_recognizer(const RecognizerConfig& config) {
    if (auto checked = check_model_folder(config); !checked) {
        log_line("sherpa_engine: model folder refused: " + checked.error());
        return support::err(std::string(kCreateFailed));
    }
    const RecognizerBackend* backend = BACKEND.load();
    const SherpaOnnxOfflineRecognizerConfig c = config.c_config();
    const void* recognizer = nullptr;
    try {
        recognizer = backend->create(&c);
    } catch (...) {
        recognizer = nullptr;
    }
    if (!recognizer) return support::err(std::string(kCreateFailed));
    // Converting to shared_ptr<void> keeps the Handle's deleter, so releasing the void pointer
    // still runs ~Handle.
    return std::shared_ptr<void>(std::make_shared<Handle>(backend, recognizer));
}

// Each term rescans the text left by the earlier terms, so a later term wins where two overlap.
// Example: "use Github now" with "GitHub": the lowered text has "github" at 4, a space before and
// after, so it becomes "use GitHub now"; in "githubber" the following 'b' is a word character and
// the original spelling stays.
std::string apply_vocabulary_casing(std::string text, const std::vector<std::string>& vocabulary) {
    for (const std::string& term : vocabulary) {
        const std::string t(support::trim(term));
        if (t.empty()) continue;
        const std::string lower = ascii_lowered(text);
        const std::string needle = ascii_lowered(t);
        std::string out;
        size_t pos = 0;
        while (true) {
            const size_t start = lower.find(needle, pos);
            if (start == std::string::npos) {
                out.append(text, pos, std::string::npos);
                break;
            }
            // The needle has t's byte length, because lowering keeps length.
            const size_t end = start + t.size();
            bool joined = start > 0 && is_word_char(scalar_before(text, start));
            if (!joined && end < text.size()) {
                size_t at = end;
                joined = is_word_char(support::next_scalar(text, at));
            }
            if (joined) {
                out.append(text, pos, end - pos);
            } else {
                out.append(text, pos, start - pos);
                out += t;
            }
            // Searching resumes past the match whether it was replaced or kept, so matches never
            // overlap.
            pos = end;
        }
        text = std::move(out);
    }
    return text;
}

support::Result<std::string> transcribe(std::span<const int16_t> samples, std::string_view language,
                                        const std::vector<std::string>& vocabulary) {
    // The lock is held through any rebuild and the decode, so load_model and unload_model wait for
    // a running transcription.
    auto active = lock_active_model();
    if (!active->has_value()) return support::err("No Sherpa model loaded");

    // Only a Canary recognizer depends on the language; the entry is looked up again by canonical
    // id and its folder revalidated before rebuilding.
    if ((*active)->engine == model_manager::ENGINE_SHERPA_CANARY && (*active)->language != language) {
        const model_manager::ModelInfo* entry =
            model_manager::find_speech_model(model_manager::canonical_model_id((*active)->id));
        if (!entry) return support::err("Active Sherpa model is no longer in the catalog");
        const fs::path folder = model_manager::model_path(entry->filename);
        if (auto files = model_manager::validate_required_files(entry->engine, folder); !files)
            return support::err(files.error());
        auto config = recognizer_config_for(entry->engine, folder, language);
        if (!config) return support::err(config.error());
        // The old recognizer goes before the new one is built, so two are never resident; if
        // building fails the slot stays empty and later calls get "No Sherpa model loaded".
        active->reset();
        auto recognizer = create_recognizer(*config);
        if (!recognizer) return support::err(recognizer.error());
        log_line("sherpa_engine: rebuilt " + std::string(entry->id) + " for language " + std::string(language));
        *active =
            ActiveSherpaModel{std::string(entry->id), std::string(language), entry->engine, std::move(*recognizer)};
    }

    std::vector<float> floats(samples.size());
    // Maps int16 onto [-1, 1): -32768 → -1.0, 32767 → about 0.99997.
    for (size_t i = 0; i < samples.size(); ++i) floats[i] = static_cast<float>(samples[i]) / 32768.0f;
    std::optional<std::string> json;
    try {
        const auto* handle = static_cast<const Handle*>((*active)->recognizer.get());
        json = handle->backend->decode(handle->recognizer, floats);
    } catch (...) {
        // An exception from decode is treated like a missing result.
        json.reset();
    }
    auto raw = result_text(json);
    if (!raw) return support::err("Sherpa recognizer returned no result");
    // The log counts characters with char_length, not bytes.
    std::string text = apply_vocabulary_casing(std::string(support::trim(*raw)), vocabulary);
    log_line("sherpa_engine: " + (*active)->id + " transcript " + std::to_string(support::char_length(text)) +
             " chars");
    return text;
}

// The lock is taken three separate times, not held while building. Files and configuration are
// checked before the drop, so a broken folder or an unsupported Canary language keeps the old
// model; between the drop and the store transcribe sees no model, and a failed build leaves none.
support::Status load_model(const model_manager::ModelInfo& entry, const fs::path& folder, std::string_view language) {
    {
        auto active = lock_active_model();
        if (active->has_value() && (*active)->id == entry.id &&
            !((*active)->engine == model_manager::ENGINE_SHERPA_CANARY && (*active)->language != language)) {
            log_line("sherpa_engine: model already loaded " + std::string(entry.id));
            return {};
        }
    }
    if (auto files = model_manager::validate_required_files(entry.engine, folder); !files) return files;
    auto config = recognizer_config_for(entry.engine, folder, language);
    if (!config) return support::err(config.error());
    {
        auto active = lock_active_model();
        active->reset();
    }
    auto recognizer = create_recognizer(*config);
    if (!recognizer) return support::err(recognizer.error());
    {
        auto active = lock_active_model();
        *active = ActiveSherpaModel{std::string(entry.id), std::string(language), entry.engine, std::move(*recognizer)};
    }
    log_line("sherpa_engine: loaded " + std::string(entry.id));
    return {};
}

void unload_model() {
    {
        auto active = lock_active_model();
        active->reset();
    }
    // Logged after the lock is released.
    log_line("sherpa_engine: unloaded model");
}

}  // namespace voxtrel::sherpa_engine
