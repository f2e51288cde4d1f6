#pragma once
// Finding an installed helper program that the app starts as a child: a variable naming it,
// then fixed places, then `which` through the process-wide command runner.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace voxtrel::platform {

struct ProgramLookup {
    std::optional<std::filesystem::path> path;  // found: a regular file the user may execute
    // Not found because `which` itself could not be run: the system's error text. Callers
    // decide whether that is a failure of its own or the same as not found.
    std::optional<std::string> which_error;
};

// First hit wins: the variable `env_var` trimmed of white space, when not empty and naming a
// regular file (links followed); each of `fixed_paths` that is a regular file; the output of
// `which NAME` (exit status 0, invalid UTF-8 replaced, trimmed) when it names a regular file. A
// candidate the user may not execute is passed over with one log line naming it, and the next
// one is tried.
ProgramLookup find_program(std::string_view env_var, std::span<const std::filesystem::path> fixed_paths,
                           std::string_view name);

}  // namespace voxtrel::platform
