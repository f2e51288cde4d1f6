#include "model_manager/download_urls.h"

#include <cstdlib>

namespace voxtrel::model_manager {

DownloadBaseSetting download_base_setting(DownloadSource source) {
    switch (source) {
        case DownloadSource::whisper:
            return {"VOXTREL_WHISPER_BASE_URL", "https://huggingface.co/ggerganov/whisper.cpp"};
        case DownloadSource::sherpa:
            return {"VOXTREL_SHERPA_BASE_URL", "https://github.com/k2-fsa/sherpa-onnx"};
        case DownloadSource::gemma:
            return {"VOXTREL_GEMMA_BASE_URL", "https://huggingface.co/google"};
        case DownloadSource::gemma_community:
            return {"VOXTREL_GEMMA_COMMUNITY_BASE_URL", "https://huggingface.co/litert-community"};
        case DownloadSource::none:
            break;
    }
    return {};
}

namespace {

std::string effective_base(const DownloadBaseSetting& setting) {
    std::string base(setting.default_base);
    if (!setting.env_var.empty()) {
        if (const char* value = std::getenv(std::string(setting.env_var).c_str()); value && *value) base = value;
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

std::string download_base(DownloadSource source) { return effective_base(download_base_setting(source)); }

std::string cleanup_download_base() { return effective_base(CLEANUP_BASE_SETTING); }

std::string model_download_url(const ModelInfo& entry) {
    if (entry.download_url.empty()) return {};
    const std::string base = download_base(entry.source);
    const std::string file(entry.filename);
    switch (entry.source) {
        case DownloadSource::whisper:
            return base + "/resolve/main/" + file;
        case DownloadSource::sherpa:
            return base + "/releases/download/asr-models/" + file + ".tar.bz2";
        case DownloadSource::gemma:
        case DownloadSource::gemma_community:
            return base + "/" + std::string(entry.repository) + "/resolve/main/" + file;
        case DownloadSource::none:
            break;
    }
    // An entry with a URL but no known source keeps its compiled address.
    return std::string(entry.download_url);
}

std::string formatting_model_download_url(const ModelInfo& entry) {
    const std::string_view name = entry.filename;
    // The repository stem is the file name's first two "-"-separated parts.
    size_t first = name.find('-');
    size_t second = first == std::string_view::npos ? first : name.find('-', first + 1);
    const std::string_view stem = name.substr(0, second);
    return cleanup_download_base() + "/" + std::string(stem) + "-GGUF/resolve/main/" + std::string(name);
}

}  // namespace voxtrel::model_manager
