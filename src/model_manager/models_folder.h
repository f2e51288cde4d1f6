#pragma once
// The app's data folder and its "models" folder, and the one-line setting files kept there.
//
// Data folder: $VOXTREL_DATA_DIR when set (tests), else $XDG_DATA_HOME/com.voxtrel.app, else
// ~/.local/share/com.voxtrel.app. Setting files hold one bare value without a line end, are
// written whole, read trimmed of white space, and their write and removal failures are ignored.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace voxtrel::model_manager {

std::filesystem::path app_data_dir();            // not created
support::Result<std::filesystem::path> models_dir();  // created on demand

// The trimmed contents of models/<name>, or nothing when it cannot be read.
std::optional<std::string> read_setting_file(std::string_view name);
void write_setting_file(std::string_view name, std::string_view value);
void remove_setting_file(std::string_view name);

}  // namespace voxtrel::model_manager
