/*
 * Keeps the process-wide Updater in a LayerSlot whose fallback is a Linux updater built from an
 * empty UpdaterConfig.
 */
#include "platform/updater/updater.h"

#include "platform/layer_slot.h"

namespace voxtrel::platform {
namespace {
constinit LayerSlot<Updater> slot([] { return make_linux_updater({}); });
}  // namespace

Updater& updater() { return slot.get(); }
void set_updater(std::shared_ptr<Updater> replacement) { slot.set(std::move(replacement)); }

}  // namespace voxtrel::platform
