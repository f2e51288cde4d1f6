#include "platform/command_runner/program_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/command_runner/command_runner.h"
#include "support/log.h"
#include "support/unicode.h"

namespace voxtrel::platform {
namespace {

// A regular file that this user may run. One that is there but may not be run (root's own 0700
// build, a copy without execute rights) would only fail at the start with "Permission denied",
// where the next candidate may serve: it is passed over, and the log says so.
bool runnable_program(const std::filesystem::path& path, std::string_view name) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
    support::log_line("command_runner: passed over " + support::quoted_for_log(path.string()) + " for " +
                      std::string(name) + ": not executable by this user");
    return false;
}

}  // namespace

ProgramLookup find_program(std::string_view env_var, std::span<const std::filesystem::path> fixed_paths,
                           std::string_view name) {
    if (const char* value = std::getenv(std::string(env_var).c_str())) {
        const std::filesystem::path named(std::string(support::trim(value)));
        if (runnable_program(named, name)) return {named, std::nullopt};
    }
    for (const auto& path : fixed_paths)
        if (runnable_program(path, name)) return {path, std::nullopt};

    auto which = command_runner().run({"which", std::string(name)});
    if (!which) return {std::nullopt, which.error()};
    if (which->exit_status == 0) {
        const std::filesystem::path found(
            std::string(support::trim(support::replace_invalid_utf8(which->stdout_text))));
        if (runnable_program(found, name)) return {found, std::nullopt};
    }
    return {};
}

}  // namespace voxtrel::platform
