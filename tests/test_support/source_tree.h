#pragma once
// Where the tests' own scripts and fixtures live.
#include <filesystem>

namespace voxtrel::testing {

// $VOXTREL_SOURCE_DIR when set, else the source tree the tests were built from.
std::filesystem::path source_tree();

}  // namespace voxtrel::testing
