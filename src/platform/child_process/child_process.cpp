#include "platform/child_process/child_process.h"

#include "platform/layer_slot.h"

namespace voxtrel::platform {
namespace {
constinit LayerSlot<ChildProcesses> slot(&make_linux_child_processes);
}  // namespace

ChildProcesses& child_processes() { return slot.get(); }
void set_child_processes(std::shared_ptr<ChildProcesses> replacement) { slot.set(std::move(replacement)); }

}  // namespace voxtrel::platform
