/*
 * Routes mic_permission() to a process-wide slot that builds the Linux implementation on first
 * use; set_mic_permission swaps it for tests.
 */
#include "platform/mic_permission/mic_permission.h"

#include "platform/layer_slot.h"

namespace voxtrel::platform {
namespace {
constinit LayerSlot<MicPermission> slot(&make_linux_mic_permission);
}  // namespace

MicPermission& mic_permission() { return slot.get(); }
void set_mic_permission(std::shared_ptr<MicPermission> replacement) { slot.set(std::move(replacement)); }

}  // namespace voxtrel::platform
