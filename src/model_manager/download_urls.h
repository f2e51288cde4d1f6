#pragma once
// Download addresses. Each source's base address (host and account folder) is a setting: a
// compiled default that an environment variable replaces (see docs/CONFIGURATION.md); the path
// after the base is fixed by the entry. Read at every call, so a test can point them at a
// local server.
//
// The table of bases and the path forms below are the only place either is written: the
// catalogue builds its entries' `download_url` from them at compile time, so the address a list
// shows and the one a download fetches cannot drift apart.
#include <array>
#include <string>
#include <string_view>

#include "model_manager/catalogue.h"

namespace voxtrel::model_manager {

struct DownloadBaseSetting {
    DownloadSource source;
    std::string_view env_var;
    std::string_view default_base;
};

// The Gemma 4 files are published under the community account, Gemma 3n under Google's.
inline constexpr std::array<DownloadBaseSetting, 4> DOWNLOAD_BASE_SETTINGS = {{
    {DownloadSource::whisper, "VOXTREL_WHISPER_BASE_URL", "https://huggingface.co/ggerganov/whisper.cpp"},
    {DownloadSource::sherpa, "VOXTREL_SHERPA_BASE_URL", "https://github.com/k2-fsa/sherpa-onnx"},
    {DownloadSource::gemma, "VOXTREL_GEMMA_BASE_URL", "https://huggingface.co/litert-community"},
    {DownloadSource::gemma_3n, "VOXTREL_GEMMA_COMMUNITY_BASE_URL", "https://huggingface.co/google"},
}};
inline constexpr DownloadBaseSetting CLEANUP_BASE_SETTING{DownloadSource::none, "VOXTREL_CLEANUP_BASE_URL",
                                                          "https://huggingface.co/unsloth"};

// The setting behind a source (`none` has an empty one).
constexpr DownloadBaseSetting download_base_setting(DownloadSource source) {
    for (const auto& setting : DOWNLOAD_BASE_SETTINGS)
        if (setting.source == source) return setting;
    return {DownloadSource::none, {}, {}};
}

// A speech artifact's address on `base` (no trailing slash), by the path form of its source;
// empty for `none`.
constexpr std::string download_url_on(std::string_view base, DownloadSource source, std::string_view repository,
                                      std::string_view filename) {
    std::string url(base);
    switch (source) {
        case DownloadSource::whisper:
            return url.append("/resolve/main/").append(filename);
        case DownloadSource::sherpa:
            return url.append("/releases/download/asr-models/").append(filename).append(".tar.bz2");
        case DownloadSource::gemma:
        case DownloadSource::gemma_3n:
            return url.append("/").append(repository).append("/resolve/main/").append(filename);
        case DownloadSource::none:
            break;
    }
    return {};
}

// The effective base address: the variable when set and not empty, else the default; trailing
// slashes removed.
std::string download_base(DownloadSource source);
std::string cleanup_download_base();

// Where a speech entry is fetched with the effective bases; empty when it has no download URL.
std::string model_download_url(const ModelInfo& entry);
// Where a cleanup entry is fetched: base + "/" + repository stem + "-GGUF/resolve/main/" + file,
// the stem being the file name's first two "-"-separated parts ("Qwen3-0.6B").
std::string formatting_model_download_url(const ModelInfo& entry);

}  // namespace voxtrel::model_manager
