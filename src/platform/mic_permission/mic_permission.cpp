#include "platform/mic_permission/mic_permission.h"

#include "support/layer_slot.h"

namespace voxtrel::platform {
namespace {
constinit support::LayerSlot<MicPermission> slot(&make_linux_mic_permission);
}  // namespace

MicPermission& mic_permission() { return slot.get(); }
void set_mic_permission(std::shared_ptr<MicPermission> replacement) { slot.set(std::move(replacement)); }

}  // namespace voxtrel::platform
