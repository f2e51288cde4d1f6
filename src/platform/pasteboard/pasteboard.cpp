/*
 * Keeps the process-wide pasteboard in a LayerSlot seeded with make_gtk_pasteboard, and hands it
 * out or swaps in a replacement.
 */
#include "platform/pasteboard/pasteboard.h"

#include "platform/layer_slot.h"

namespace voxtrel::platform {
namespace {
constinit LayerSlot<Pasteboard> slot(&make_gtk_pasteboard);
}  // namespace

Pasteboard& pasteboard() { return slot.get(); }
void set_pasteboard(std::shared_ptr<Pasteboard> replacement) { slot.set(std::move(replacement)); }

}  // namespace voxtrel::platform
