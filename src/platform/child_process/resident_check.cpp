/*
 * Before each request to a resident runtime, the code asks who listens on the runtime's port and
 * turns the answer into a verdict. A restart runs on a thread of its own and marks itself finished
 * through an atomic flag, which waiters poll against a deadline. CurrentReload keeps one restart
 * current and ties it to a model name. A second start for the same model does nothing while that
 * restart is unfinished.
 */
#include "platform/child_process/resident_check.h"

#include <algorithm>
#include <utility>

#include "platform/clock/clock.h"
#include "support/runtime.h"

namespace voxtrel::platform {

RequestCheck check_before_request(ChildProcess& child, uint16_t port) {
    using Verdict = RequestCheck::Verdict;
    RequestCheck out;
    out.check = child.port_listener(port);
    if (!out.check.ok()) {
        out.verdict = Verdict::check_failed;
    } else if (out.check.listener == PortListener::the_process) {
        out.verdict = Verdict::send;
    } else if (out.check.listener == PortListener::other_process) {
        // A runtime whose end cannot be asked is taken as ended: nothing is sent either way.
        auto exited = child.exit_status();
        out.verdict = exited && !*exited ? Verdict::stranger : Verdict::ended;
    } else {
        out.verdict = Verdict::ended;
    }
    return out;
}

bool BackgroundReload::start(std::shared_ptr<BackgroundReload> reload, std::string what,
                             std::function<void()> restart) {
    const bool started = support::spawn_guarded(std::move(what), [reload, restart = std::move(restart)] {
        // Marks the end also when `restart` throws (spawn_guarded then logs it).
        struct Finish {
            BackgroundReload& reload;
            // The release store pairs with the acquire load in finished(), so a waiter that sees
            // true also sees every write `restart` made.
            ~Finish() { reload.finished_.store(true, std::memory_order_release); }
        } finish{*reload};
        restart();
    });
    // Without this, waiters would poll until their deadline for a thread that never ran.
    if (!started) reload->finished_.store(true, std::memory_order_release);
    return started;
}

bool BackgroundReload::wait_until(std::chrono::steady_clock::time_point deadline,
                                  std::chrono::milliseconds poll) const {
    auto& clock = platform::clock();
    for (;;) {
        if (finished()) return true;
        const auto now = clock.steady_now();
        if (now >= deadline) return false;
        // Rounding up keeps the sleep from falling short of the deadline. With a 50 ms poll and
        // 12.3 ms left, it sleeps 13 ms, and the next pass returns false.
        clock.sleep_for(std::min(poll, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    }
}

std::shared_ptr<BackgroundReload> CurrentReload::of(std::string_view model) const {
    if (!current_ || current_->finished() || model_ != model) return nullptr;
    return current_;
}

void CurrentReload::start(std::string model, std::string what,
                          std::function<void(const std::shared_ptr<BackgroundReload>&)> restart) {
    // Only an unfinished restart for the same model blocks a new one. A finished one, or one for
    // another model, is replaced.
    if (of(model)) return;
    current_ = std::make_shared<BackgroundReload>();
    model_ = std::move(model);
    // The lambda holds its own reference, so the reload outlives a later clear() or replacement.
    if (!BackgroundReload::start(current_, std::move(what),
                                 [reload = current_, restart = std::move(restart)] { restart(reload); }))
        current_.reset();
}

}  // namespace voxtrel::platform
