#pragma once
// The app's data folder and its "models" folder, the setting files kept there, the downloaded
// test of a catalogue entry and the two persisted model choices.
//
// Data folder: $VOXTREL_DATA_DIR when set (tests), else $XDG_DATA_HOME/com.voxtrel.app, else
// ~/.local/share/com.voxtrel.app; with no home folder at all, the relative "models" folder is
// used. Setting files are written whole, read trimmed of white space, and their write and
// removal failures are ignored; the model choices hold one bare value without a line end, the
// load note (LOADING_MODEL_FILE) one model id a line. Nothing is cached: every
// call looks at the disk again. Only what writes (a setting, a download, a runtime's folder)
// makes the folders; a look-up makes nothing. What is made is private to the user: folders 0700,
// files 0600.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model_manager/catalogue.h"
#include "support/result.h"

namespace voxtrel::model_manager {

std::filesystem::path app_data_dir();                 // not created; empty when there is no home
std::filesystem::path models_dir_path();              // the models folder's path; not created
std::filesystem::path webview_data_dir();             // the page's storage: "webview" in the data folder
support::Result<std::filesystem::path> models_dir();  // created on demand, 0700 (support/private_files.h)

// At start: takes the rights of group and others from what an earlier version left open. The
// whole data folder when it is the app's own; when VOXTREL_DATA_DIR names it, only the models
// and webview folders the app makes there. Logs how many entries it changed, when any.
void make_data_folder_private();

// The trimmed contents of models/<name>, or nothing when it is missing, unusable or not UTF-8
// (support/setting_file.h; an unusable file is logged under `log_tag`). Writes replace the file
// whole through a rename; a removal of a missing file, or from a missing folder, is success.
std::optional<std::string> read_setting_file(std::string_view name, std::string_view log_tag = "model_manager");
support::Status write_setting_file(std::string_view name, std::string_view value);
support::Status remove_setting_file(std::string_view name);

inline constexpr std::string_view ACTIVE_MODEL_FILE = "active_model.txt";
inline constexpr std::string_view ACTIVE_FORMATTING_MODEL_FILE = "active_formatting_model.txt";
// Not a setting: the note of speech-model loads, one id a line (the loads a run did not survive,
// then the one running now), removed when it would be empty (selection.h).
inline constexpr std::string_view LOADING_MODEL_FILE = "loading_model.txt";

// The models folder joined with a catalogue file name (pass an entry's `filename`, never an id
// or other outside text); no test of existence, and nothing is created.
std::filesystem::path model_path(std::string_view file_name);
// model_path(file_name) when its metadata can be read (file or folder, links followed).
std::optional<std::filesystem::path> downloaded_model_path(std::string_view file_name);

// Whether the entry's artifact is present, by engine tag: "apple" always; "sherpa_*" when the
// folder holds every file the family needs (validate_required_files); otherwise when the file
// (or a folder of that name) exists; the built-in cleanup entry always.
bool is_model_info_downloaded(const ModelInfo& entry);

// The active speech-model id: the stored id (legacy ids mapped, "turbo-q5" when nothing can be
// read) when that model is present, else "stt-whisperkit". Corrects "active_model.txt" when the
// answer differs from what it holds.
std::string get_active_model_id();
// The stored cleanup id trimmed, unchecked ("" for an empty file); "fmt-apple" when unreadable.
std::string get_active_formatting_model_id();

// Record or forget the choices (used by selection and deletion); failures are ignored.
void set_active_model_id(std::string_view id);
void clear_active_model_id();
void set_active_formatting_model_id(std::string_view id);
void clear_active_formatting_model_id();

// Bytes of a file, or of every file below a folder; links are followed, each folder is
// measured once (so link cycles end), unreadable entries count 0. Never fails.
uint64_t path_size(const std::filesystem::path& path);

}  // namespace voxtrel::model_manager
