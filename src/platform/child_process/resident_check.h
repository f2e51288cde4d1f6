#pragma once
// What an engine with a resident runtime does before each request to it: check who listens on
// the runtime's port and sort the answer into what the request does next; and, when a stranger
// joined a live runtime's port, restart the runtime in the background while the request that
// found it fails at once and the requests after it wait for the restart. Each engine words its
// own messages and keeps its own lock; nothing here holds it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/child_process/child_process.h"

namespace voxtrel::platform {

struct RequestCheck {
    enum class Verdict {
        send,          // every listener there is the runtime's own
        ended,         // nobody listens there, or only others do and the runtime has ended
        stranger,      // another program listens beside the live runtime (SO_REUSEPORT)
        check_failed,  // the listeners could not be told apart; `check` says why
    };
    Verdict verdict = Verdict::send;
    PortCheck check;
};

// Asks who listens on `port` and, when another program does, whether `child` still runs: the
// port of an ended runtime is anyone's, so a program found there is no stranger beside it.
RequestCheck check_before_request(ChildProcess& child, uint16_t port);

// One restart of a runtime in the background. Shared by the engine (which keeps the current
// one under its lock, so that an unload or a newer load can give it up), the thread that runs
// it, and the requests that wait for it.
class BackgroundReload {
public:
    // Runs `restart` on a thread of its own (support::spawn_guarded, named `what`), never on
    // the caller's. `reload` is finished once `restart` returned or threw, or at once when no
    // thread could be started (then false).
    static bool start(std::shared_ptr<BackgroundReload> reload, std::string what, std::function<void()> restart);
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    // Checks every `poll` on the installed clock until the restart has finished (true) or
    // `deadline` has passed (false).
    bool wait_until(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds poll) const;

private:
    std::atomic<bool> finished_{false};
};

// The restart beside a stranger that is current for one engine, kept under the engine's lock:
// every call with that lock held. An unload or a newer load clears it, and the restart then
// gives up at its next step (`is` no longer holds), so that it neither starts nor installs a
// runtime after them.
class CurrentReload {
public:
    // The unfinished restart for `model`, or nullptr.
    std::shared_ptr<BackgroundReload> of(std::string_view model) const;
    bool is(const BackgroundReload* reload) const { return reload && current_.get() == reload; }
    void clear() { current_.reset(); }
    // Unless a restart for `model` is unfinished: makes a new one current and runs
    // `restart(it)` in the background (BackgroundReload::start). When no thread could be
    // started, none is current: the next request finds the stranger again and tries once more.
    void start(std::string model, std::string what,
               std::function<void(const std::shared_ptr<BackgroundReload>&)> restart);

private:
    std::shared_ptr<BackgroundReload> current_;
    std::string model_;
};

}  // namespace voxtrel::platform
