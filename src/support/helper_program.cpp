/*
 * Finds one of the app's helper programs by name, looking first beside the running executable and
 * then, when the build defines it, in the build's helper folder; a candidate counts only when it
 * is an executable regular file.
 */
#include "support/helper_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace voxtrel::support {

namespace {

bool runnable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> helper_program(std::string_view name) {
    // A name with a slash could reach outside the two folders searched, so it is refused.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::error_code error;
    // The running binary's own path; when it cannot be read, only the build folder is tried.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        std::filesystem::path beside = self.parent_path() / name;
        if (runnable(beside)) return beside;
    }
#ifdef VOXTREL_HELPER_BUILD_DIR
    std::filesystem::path built = std::filesystem::path(VOXTREL_HELPER_BUILD_DIR) / name;
    if (runnable(built)) return built;
#endif
    return std::nullopt;
}

}  // namespace voxtrel::support
