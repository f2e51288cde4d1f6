/*
 * Keeps the process-wide command runner in one slot whose default comes from
 * make_posix_command_runner; both functions forward to that slot.
 */
#include "platform/command_runner/command_runner.h"

#include "platform/layer_slot.h"

namespace voxtrel::platform {
namespace {
constinit LayerSlot<CommandRunner> slot(&make_posix_command_runner);
}  // namespace

CommandRunner& command_runner() { return slot.get(); }
void set_command_runner(std::shared_ptr<CommandRunner> replacement) { slot.set(std::move(replacement)); }

}  // namespace voxtrel::platform
