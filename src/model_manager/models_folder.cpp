#include "model_manager/models_folder.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/unicode.h"

namespace fs = std::filesystem;

namespace voxtrel::model_manager {

fs::path app_data_dir() {
    if (const char* dir = std::getenv("VOXTREL_DATA_DIR"); dir && *dir) return fs::path(dir);
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "com.voxtrel.app";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/tmp") / ".local" / "share" / "com.voxtrel.app";
}

support::Result<fs::path> models_dir() {
    fs::path dir = app_data_dir() / "models";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return support::err("Failed to create models directory: " + ec.message());
    return dir;
}

std::optional<std::string> read_setting_file(std::string_view name) {
    auto dir = models_dir();
    if (!dir) return std::nullopt;
    std::ifstream in(*dir / std::string(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::string(support::trim(ss.str()));
}

void write_setting_file(std::string_view name, std::string_view value) {
    auto dir = models_dir();
    if (!dir) return;
    std::ofstream out(*dir / std::string(name), std::ios::binary | std::ios::trunc);
    out << value;
}

void remove_setting_file(std::string_view name) {
    auto dir = models_dir();
    if (!dir) return;
    std::error_code ec;
    fs::remove(*dir / std::string(name), ec);
}

}  // namespace voxtrel::model_manager
