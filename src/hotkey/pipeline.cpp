/*
 * Holds the current Pipeline table behind a mutex. The first read builds the defaults. Each reader
 * gets a shared_ptr snapshot that stays valid after a replacement.
 */
#include "hotkey/pipeline.h"

#include <mutex>

namespace voxtrel::hotkey {
namespace {

std::mutex table_mutex;
// A function-local static, so the table exists on first use whatever the order of static
// initialisation.
std::shared_ptr<const Pipeline>& table() {
    static std::shared_ptr<const Pipeline> current;
    return current;
}

}  // namespace

std::shared_ptr<const Pipeline> pipeline() {
    std::lock_guard<std::mutex> lock(table_mutex);
    // Also runs after set_pipeline(nullptr), which is how a reset brings back the defaults.
    if (!table()) table() = std::make_shared<const Pipeline>(default_pipeline());
    return table();
}

void set_pipeline(std::shared_ptr<const Pipeline> replacement) {
    std::lock_guard<std::mutex> lock(table_mutex);
    table() = std::move(replacement);
}

}  // namespace voxtrel::hotkey
