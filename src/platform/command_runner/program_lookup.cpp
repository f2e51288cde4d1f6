#include "platform/command_runner/program_lookup.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/command_runner/command_runner.h"
#include "support/unicode.h"

namespace voxtrel::platform {
namespace {

bool names_regular_file(const std::filesystem::path& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ProgramLookup find_program(std::string_view env_var, std::span<const std::filesystem::path> fixed_paths,
                           std::string_view name) {
    if (const char* value = std::getenv(std::string(env_var).c_str())) {
        const std::filesystem::path named(std::string(support::trim(value)));
        if (names_regular_file(named)) return {named, std::nullopt};
    }
    for (const auto& path : fixed_paths)
        if (names_regular_file(path)) return {path, std::nullopt};

    auto which = command_runner().run({"which", std::string(name)});
    if (!which) return {std::nullopt, which.error()};
    if (which->exit_status == 0) {
        const std::filesystem::path found(
            std::string(support::trim(support::replace_invalid_utf8(which->stdout_text))));
        if (names_regular_file(found)) return {found, std::nullopt};
    }
    return {};
}

}  // namespace voxtrel::platform
