#include "platform/child_process/child_process.h"

#include "platform/layer_slot.h"
#include "support/log.h"

namespace voxtrel::platform {
namespace {
constinit LayerSlot<ChildProcesses> slot(&make_linux_child_processes);
}  // namespace

ChildProcesses& child_processes() { return slot.get(); }
void set_child_processes(std::shared_ptr<ChildProcesses> replacement) { slot.set(std::move(replacement)); }

std::string taken_port_text(uint16_t port, std::string_view port_use) {
    return "another program listens on localhost:" + std::to_string(port) + ", the port reserved for " +
           std::string(port_use);
}

Waited wait_past_stranger(Waited first, std::shared_ptr<ChildProcess>& child, const uint16_t& port,
                          const RuntimeNames& names,
                          const std::function<support::Result<std::shared_ptr<ChildProcess>>()>& restart,
                          const std::function<Waited(ChildProcess&)>& wait) {
    if (first.readiness != Readiness::stranger) return first;
    const std::string prefix = std::string(names.log_prefix) + ": ";
    support::log_line(prefix + taken_port_text(port, names.port_use) + "; stopping the " + std::string(names.child) +
                      ", starting it on another port");
    child->kill_and_wait();
    auto restarted = restart();
    if (!restarted) return {Readiness::failed, restarted.error()};
    if (!*restarted) return {Readiness::failed, std::string(names.stopped)};  // an unload or a newer load came first
    child = std::move(*restarted);
    Waited second = wait(*child);
    if (second.readiness != Readiness::stranger) return second;
    support::log_line(prefix + taken_port_text(port, names.port_use) + " again; giving up");
    return {Readiness::failed,
            std::string(names.failure) + ": " + taken_port_text(port, names.port_use) + " (nothing was sent to it)"};
}

}  // namespace voxtrel::platform
