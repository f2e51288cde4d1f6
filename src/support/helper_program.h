#pragma once
// The app's own helper programs (built and installed beside the binary, see src/CMakeLists.txt).
#include <filesystem>
#include <optional>
#include <string_view>

namespace voxtrel::support {

// The helper program `name` (for instance "voxtrel-runtime-keeper"): first in the folder of the
// running executable, then in the build tree this binary was built in (the tests run from
// folders of their own). Only an executable regular file counts; nothing when neither has one.
std::optional<std::filesystem::path> helper_program(std::string_view name);

}  // namespace voxtrel::support
