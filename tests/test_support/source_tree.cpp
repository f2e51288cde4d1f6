/*
 * Finds the tests' source folder from the environment, where an empty value counts as unset.
 */
#include "test_support/source_tree.h"

#include <cstdlib>

namespace voxtrel::testing {

std::filesystem::path source_tree() {
    const char* dir = std::getenv("VOXTREL_SOURCE_DIR");
    return dir && *dir ? dir : VOXTREL_SOURCE_DIR_DEFAULT;
}

}  // namespace voxtrel::testing
