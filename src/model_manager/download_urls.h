#pragma once
// Download addresses. Each source's base address (host and account folder) is a setting: a
// compiled default that an environment variable replaces (see docs/CONFIGURATION.md); the path
// after the base is fixed by the entry. Read at every call, so a test can point them at a
// local server.
#include <string>
#include <string_view>

#include "model_manager/catalogue.h"

namespace voxtrel::model_manager {

struct DownloadBaseSetting {
    std::string_view env_var;
    std::string_view default_base;
};

// The setting behind a source (`none` has an empty one).
DownloadBaseSetting download_base_setting(DownloadSource source);
inline constexpr DownloadBaseSetting CLEANUP_BASE_SETTING{"VOXTREL_CLEANUP_BASE_URL", "https://huggingface.co/unsloth"};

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
