#include "platform/command_runner/command_runner.h"

#include <mutex>

#include "support/layer_slot.h"

namespace voxtrel::platform {
namespace {


}  // namespace

static support::LayerSlot<CommandRunner>& slot() {
    static support::LayerSlot<CommandRunner> slot([]() -> std::shared_ptr<CommandRunner> { return make_posix_command_runner(); });
    return slot;
}

CommandRunner& command_runner() { return slot().get(); }

void set_command_runner(std::shared_ptr<CommandRunner> replacement) { slot().set(std::move(replacement)); }

}  // namespace voxtrel::platform
