#include "model_manager/models_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "model_manager/required_files.h"
#include "support/log.h"
#include "support/private_files.h"
#include "support/setting_file.h"

namespace fs = std::filesystem;

namespace voxtrel::model_manager {

namespace {

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    // No HOME (started from a bare service environment): ask the user database.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return {};
}

}  // namespace

fs::path app_data_dir() {
    if (const char* dir = std::getenv("VOXTREL_DATA_DIR"); dir && *dir) return fs::path(dir);
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "com.voxtrel.app";
    const fs::path home = home_dir();
    if (home.empty()) return {};
    return home / ".local" / "share" / "com.voxtrel.app";
}

fs::path models_dir_path() {
    const fs::path data = app_data_dir();
    return data.empty() ? fs::path("models") : data / "models";
}

fs::path webview_data_dir() {
    const fs::path data = app_data_dir();
    return data.empty() ? fs::path("webview") : data / "webview";
}

support::Result<fs::path> models_dir() {
    fs::path dir = models_dir_path();
    if (auto made = support::make_private_folder(dir); !made)
        return support::err("Failed to create models directory: " + made.error());
    return dir;
}

void make_data_folder_private() {
    // A folder that VOXTREL_DATA_DIR names is the user's choice and may hold their own things;
    // only what the app makes in it is the app's to close. The models and webview folders are
    // walked as roots of their own whenever they may be links (a models folder on a bigger disk):
    // the walk of the data folder passes links by.
    const char* named = std::getenv("VOXTREL_DATA_DIR");
    const fs::path data = app_data_dir();
    const bool whole = !(named && *named) && !data.empty();
    std::vector<fs::path> roots;
    if (whole) roots.push_back(data);
    for (const fs::path& own : {models_dir_path(), webview_data_dir()}) {
        struct stat st {};
        if (!whole || (::lstat(own.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) roots.push_back(own);
    }
    for (const fs::path& root : roots) {
        const support::PrivateTree tree = support::make_private_tree(root);
        const std::string shown = support::quoted_for_log(root.string());
        if (tree.changed)
            support::log_line("model_manager: closed " + std::to_string(tree.changed) + " entries under " + shown +
                              " to other users");
        if (tree.others)
            support::log_line("model_manager: left " + std::to_string(tree.others) + " entries under " + shown +
                              " as they are: another user owns them (first " +
                              support::quoted_for_log(tree.first_other.string()) + ")");
        if (!tree.left_as_is.empty())
            support::log_line("model_manager: left " + shown + " as it is: " + tree.left_as_is);
    }
}

std::optional<std::string> read_setting_file(std::string_view name, std::string_view log_tag) {
    // A look-up: a missing folder holds no setting, and is not made for one.
    return support::read_setting_file(models_dir_path() / std::string(name), log_tag);
}

support::Status write_setting_file(std::string_view name, std::string_view value) {
    auto dir = models_dir();
    if (!dir) return support::err(dir.error());
    return support::write_setting_file(*dir / std::string(name), value);
}

support::Status remove_setting_file(std::string_view name) {
    // Not created for this: a missing folder holds no file to remove.
    return support::remove_setting_file(models_dir_path() / std::string(name));
}

fs::path model_path(std::string_view file_name) { return models_dir_path() / std::string(file_name); }

std::optional<fs::path> downloaded_model_path(std::string_view file_name) {
    fs::path path = model_path(file_name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return path;
}

bool is_model_info_downloaded(const ModelInfo& entry) {
    if (entry.engine == ENGINE_APPLE) return true;
    if (entry.engine == ENGINE_LITERT_LM) return downloaded_model_path(entry.filename).has_value();
    if (is_sherpa_engine(entry.engine)) {
        auto folder = downloaded_model_path(entry.filename);
        return folder && validate_required_files(entry.engine, *folder).ok();
    }
    if (entry.filename == BUILTIN_CLEANUP_FILENAME) return true;
    return downloaded_model_path(entry.filename).has_value();
}

std::string get_active_model_id() {
    const std::string taken = read_setting_file(ACTIVE_MODEL_FILE).value_or(std::string(DEFAULT_SPEECH_MODEL_ID));
    const std::string id = canonical_model_id(taken);
    if (const ModelInfo* entry = find_speech_model(id); entry && is_model_info_downloaded(*entry)) {
        if (id != taken) (void)write_setting_file(ACTIVE_MODEL_FILE, id);
        return id;
    }
    // The stored model is gone (or never was): fall back to the system recogniser and say so
    // in the file at once.
    if (taken != SYSTEM_SPEECH_MODEL_ID) (void)write_setting_file(ACTIVE_MODEL_FILE, SYSTEM_SPEECH_MODEL_ID);
    return std::string(SYSTEM_SPEECH_MODEL_ID);
}

std::string get_active_formatting_model_id() {
    return read_setting_file(ACTIVE_FORMATTING_MODEL_FILE).value_or(std::string(BUILTIN_CLEANUP_MODEL_ID));
}

void set_active_model_id(std::string_view id) { (void)write_setting_file(ACTIVE_MODEL_FILE, id); }
void clear_active_model_id() { (void)remove_setting_file(ACTIVE_MODEL_FILE); }
void set_active_formatting_model_id(std::string_view id) { (void)write_setting_file(ACTIVE_FORMATTING_MODEL_FILE, id); }
void clear_active_formatting_model_id() { (void)remove_setting_file(ACTIVE_FORMATTING_MODEL_FILE); }

namespace {

using FolderKey = std::pair<dev_t, ino_t>;

uint64_t measure(const fs::path& path, std::set<FolderKey>& seen) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;  // missing, or a link that leads nowhere
    if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) return 0;
    // Links are followed, so a link back up the tree would lead here again.
    if (!seen.insert({st.st_dev, st.st_ino}).second) return 0;
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return 0;
    uint64_t total = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        total += measure(it->path(), seen);
    }
    return total;
}

}  // namespace

uint64_t path_size(const fs::path& path) {
    std::set<FolderKey> seen;
    return measure(path, seen);
}

}  // namespace voxtrel::model_manager
