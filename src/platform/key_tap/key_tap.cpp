#include "platform/key_tap/key_tap.h"

#include <mutex>

#include "platform/layer_slot.h"

namespace voxtrel::platform {

namespace {

constinit LayerSlot<KeyTapBackend> slot(&make_x11_key_tap_backend);

std::mutex synthetic_mutex;
int synthetic_depth = 0;  // under synthetic_mutex

}  // namespace

KeyTapBackend& key_tap_backend() { return slot.get(); }
void set_key_tap_backend(std::shared_ptr<KeyTapBackend> replacement) { slot.set(std::move(replacement)); }

// Injections are serialised, but a copy's scope may meet a paste's: only the outermost pair
// reaches the backend.
void begin_synthetic_keys() {
    std::lock_guard<std::mutex> lock(synthetic_mutex);
    if (synthetic_depth++ == 0) key_tap_backend().mark_synthetic_keys(true);
}

void end_synthetic_keys() {
    std::lock_guard<std::mutex> lock(synthetic_mutex);
    if (--synthetic_depth == 0) key_tap_backend().mark_synthetic_keys(false);
}

bool synthetic_keys_active() {
    std::lock_guard<std::mutex> lock(synthetic_mutex);
    return synthetic_depth > 0;
}

}  // namespace voxtrel::platform
