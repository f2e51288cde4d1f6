/*
 * The process-wide tray lives in a LayerSlot seeded with make_indicator_tray; tray() reads the
 * slot and set_tray() replaces it.
 */
#include "platform/tray/tray.h"

#include "platform/layer_slot.h"

namespace voxtrel::platform {
namespace {
constinit LayerSlot<Tray> slot(&make_indicator_tray);
}  // namespace

Tray& tray() { return slot.get(); }
void set_tray(std::shared_ptr<Tray> replacement) { slot.set(std::move(replacement)); }

}  // namespace voxtrel::platform
