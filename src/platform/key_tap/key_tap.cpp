#include "platform/key_tap/key_tap.h"

#include <chrono>

#include "platform/layer_slot.h"

namespace voxtrel::platform {

namespace {

constinit LayerSlot<KeyTapBackend> slot(&make_x11_key_tap_backend);

// The X server turns our synthetic keys into raw events a little after the injector has sent
// them, so presses are ignored for a short while after the chord too.
constexpr auto kSyntheticGrace = std::chrono::milliseconds(80);
std::atomic<int> synthetic_depth{0};
std::atomic<int64_t> synthetic_end_ns{0};

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

KeyTapBackend& key_tap_backend() { return slot.get(); }
void set_key_tap_backend(std::shared_ptr<KeyTapBackend> replacement) { slot.set(std::move(replacement)); }

void begin_synthetic_keys() { synthetic_depth.fetch_add(1); }

void end_synthetic_keys() {
    synthetic_end_ns.store(steady_ns());
    synthetic_depth.fetch_sub(1);
}

bool synthetic_keys_active() {
    if (synthetic_depth.load() > 0) return true;
    int64_t end = synthetic_end_ns.load();
    return end != 0 && steady_ns() - end < std::chrono::nanoseconds(kSyntheticGrace).count();
}

}  // namespace voxtrel::platform
