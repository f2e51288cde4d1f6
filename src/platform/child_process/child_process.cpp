/*
 * Keeps the process-wide ChildProcesses in a replaceable slot and polls a started child until it
 * serves its port. Each round of wait_until_ready checks the stop flag and deadline, asks who
 * listens on the port, and then restarts once on a port another process holds, reports an exit, or
 * ends ready.
 */
#include "platform/child_process/child_process.h"

#include "platform/clock/clock.h"
#include "platform/layer_slot.h"

namespace voxtrel::platform {
namespace {
constinit LayerSlot<ChildProcesses> slot(&make_linux_child_processes);
}  // namespace

ChildProcesses& child_processes() { return slot.get(); }
void set_child_processes(std::shared_ptr<ChildProcesses> replacement) { slot.set(std::move(replacement)); }

ReadinessOutcome wait_until_ready(Started first, const ReadinessWait& how) {
    auto& clock = platform::clock();
    ReadinessOutcome out;
    out.last = std::move(first);
    // Fills in the reason and detail, then returns a copy of the whole outcome, so last, check and
    // taken stay as they stood.
    auto ended = [&](Readiness readiness, std::string detail = {}) {
        out.readiness = readiness;
        out.detail = std::move(detail);
        return out;
    };
    for (;;) {
        if (how.stopped && how.stopped->load()) return ended(Readiness::stopped);
        if (clock.steady_now() > how.deadline) return ended(Readiness::timed_out);
        // Asked before the runtime's end: a runtime that found its port taken exits at once, and
        // an ended one holds no listener.
        out.check = out.last.child->port_listener(out.last.port);
        if (!out.check.ok()) return ended(Readiness::check_failed);
        if (out.check.listener == PortListener::other_process) {
            out.taken.push_back(out.last.port);
            // At most one restart: if the first port is taken, the child restarts; if the next
            // port is taken too, taken holds two and the wait ends as stranger.
            if (out.taken.size() > 1 || !how.restart) return ended(Readiness::stranger);
            out.last.child->stop();
            auto restarted = how.restart(out.last.port);
            if (!restarted) return ended(Readiness::restart_failed, restarted.error());
            if (!*restarted) return ended(Readiness::stopped);  // an unload or a newer load came first
            out.last = std::move(**restarted);
            continue;
        }
        auto exited = out.last.child->exit_status();
        if (!exited) return ended(Readiness::inspect_failed, exited.error());
        if (*exited) return ended(Readiness::exited, **exited);
        // Ready needs the child itself listening, plus the answers probe when one is given;
        // otherwise sleep one poll interval and ask again.
        if (out.check.listener == PortListener::the_process && (!how.answers || how.answers(out.last.port)))
            return ended(Readiness::ready);
        clock.sleep_for(how.poll);
    }
}

}  // namespace voxtrel::platform
