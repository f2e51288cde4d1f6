/*
 * Replaces the recognizer library behind the engine's create, decode and destroy calls for the
 * tests. Each create copies the C configuration into a SeenConfig and hands back a counted handle;
 * decode records the sample count and answers a chosen result, and destroy frees the handle. All
 * of this state sits in one static StandIn that the callbacks update under its mutex. UseStandIn
 * resets that state and installs the backend for one test, then unloads any model and uninstalls
 * the backend when the test ends.
 */
#pragma once
// A stand-in for the library behind the engine's three calls, for the families without a
// generated model: records each configuration it is given and answers a chosen result.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sherpa_engine/sherpa_engine.h"

namespace voxtrel::sherpa_engine::testing {

// Every field is copied into a std::string, so the record stays readable after the C config it
// came from is gone.
struct SeenConfig {
    std::string tokens, model_type;
    std::string transducer_encoder;
    std::string moonshine_preprocessor, moonshine_encoder, moonshine_uncached, moonshine_cached, moonshine_merged;
    std::string canary_encoder, canary_decoder, canary_src, canary_tgt;
    int32_t use_pnc = 0, num_threads = 0, sample_rate = 0, feature_dim = 0;
    std::string provider, decoding_method;
};

// The backend callbacks and UseStandIn each take the mutex before they change any field.
struct StandIn {
    std::mutex mutex;
    std::vector<SeenConfig> created;
    int live = 0;         // recognizers not destroyed yet
    bool refuse = false;  // create answers null
    // The default answer pads its text with spaces so tests can see the engine trimming it.
    std::optional<std::string> result = R"({"text": " stand-in text "})";
    size_t decoded_samples = 0;
};

// A function-local static: one instance shared by every test, created on first use. UseStandIn
// clears created, refuse and result, but not live or decoded_samples.
inline StandIn& stand_in() {
    static StandIn s;
    return s;
}

// Null config pointers are recorded as "", which is why an unset moonshine_merged compares equal
// to "".
inline std::string text(const char* s) { return s ? s : ""; }

inline const RecognizerBackend* stand_in_backend() {
    // A function-local static, so the returned pointer stays valid for as long as the program
    // runs.
    static const RecognizerBackend backend = {
        [](const SherpaOnnxOfflineRecognizerConfig* c) -> const void* {
            auto& s = stand_in();
            std::lock_guard lock(s.mutex);
            const auto& m = c->model_config;
            s.created.push_back(
                {text(m.tokens), text(m.model_type), text(m.transducer.encoder), text(m.moonshine.preprocessor),
                 text(m.moonshine.encoder), text(m.moonshine.uncached_decoder), text(m.moonshine.cached_decoder),
                 text(m.moonshine.merged_decoder), text(m.canary.encoder), text(m.canary.decoder),
                 text(m.canary.src_lang), text(m.canary.tgt_lang), m.canary.use_pnc, m.num_threads,
                 c->feat_config.sample_rate, c->feat_config.feature_dim, text(m.provider), text(c->decoding_method)});
            // The config is recorded before the refusal, so a refused creation still shows up in
            // created.
            if (s.refuse) return nullptr;
            ++s.live;
            // The handle is a heap int holding the creation count: a distinct non-null value for
            // each live recognizer. Decode never reads it.
            return new int(static_cast<int>(s.created.size()));
        },
        [](const void*, std::span<const float> samples) -> std::optional<std::string> {
            auto& s = stand_in();
            std::lock_guard lock(s.mutex);
            s.decoded_samples = samples.size();
            // Returning the stored optional as it is lets a test choose between a JSON string and
            // no result at all (nullopt).
            return s.result;
        },
        [](const void* r) {
            auto& s = stand_in();
            std::lock_guard lock(s.mutex);
            --s.live;
            // The handle must be one returned by create, since it is deleted as an int.
            delete static_cast<const int*>(r);
        },
    };
    return &backend;
}

// Installs the stand-in for one test and resets what it recorded.
struct UseStandIn {
    // Recorded configs, refusal and result are reset before the backend is installed, so every
    // test starts from the default answer.
    UseStandIn() {
        auto& s = stand_in();
        std::lock_guard lock(s.mutex);
        s.created.clear();
        s.refuse = false;
        s.result = R"({"text": " stand-in text "})";
        set_recognizer_backend(stand_in_backend());
    }
    // Unloading first destroys any resident recognizer through the StandIn while it is still
    // installed, which keeps live accurate; only then is the backend cleared.
    ~UseStandIn() {
        unload_model();
        set_recognizer_backend(nullptr);
    }
};

}  // namespace voxtrel::sherpa_engine::testing
