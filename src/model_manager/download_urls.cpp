/*
 * Builds the addresses that catalogue entries are fetched from. Each base is read again at every
 * call, trailing slashes trimmed, and then joined with the entry's path form. Speech entries take
 * their base from their source's setting. Cleanup entries use one base and a repository stem cut
 * from the file name.
 */
#include "model_manager/download_urls.h"

#include <cstdlib>

namespace voxtrel::model_manager {

namespace {

std::string effective_base(const DownloadBaseSetting& setting) {
    std::string base(setting.default_base);
    if (!setting.env_var.empty()) {
        // An unset or empty variable keeps the default. An empty variable name (source `none`)
        // skips the lookup and leaves an empty base.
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
    return download_url_on(download_base(entry.source), entry.source, entry.repository, entry.filename);
}

std::string formatting_model_download_url(const ModelInfo& entry) {
    const std::string_view name = entry.filename;
    // The repository stem is the file name's first two "-"-separated parts.
    size_t first = name.find('-');
    // Tracing "Qwen3-0.6B-Q4.gguf": first is 5, second is 10, and the stem is "Qwen3-0.6B". With
    // fewer than two dashes, second is npos and the stem is the whole name.
    size_t second = first == std::string_view::npos ? first : name.find('-', first + 1);
    const std::string_view stem = name.substr(0, second);
    return cleanup_download_base() + "/" + std::string(stem) + "-GGUF/resolve/main/" + std::string(name);
}

}  // namespace voxtrel::model_manager
