/*
 * Records every argument vector under a mutex and answers it with a copy of the handler current at
 * that moment, so set_handler can swap the handler while other calls are running.
 */
#include "platform/command_runner/fake_command_runner.h"

namespace voxtrel::platform {

// The locale is ignored; only argv is recorded and passed on to the handler.
support::Result<CommandOutput> FakeCommandRunner::run(const std::vector<std::string>& argv, ProgramLocale) {
    Handler handler;
    {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back(argv);
        // A copy, so the handler stays valid for this call even if set_handler replaces it
        // meanwhile.
        handler = handler_;
    }
    // The handler runs unlocked so a test can make it block or run concurrently.
    if (!handler) return support::err("No such file or directory");
    return handler(argv);
}

void FakeCommandRunner::set_handler(Handler handler) {
    std::lock_guard<std::mutex> l(mutex_);
    handler_ = std::move(handler);
}

size_t FakeCommandRunner::call_count() {
    std::lock_guard<std::mutex> l(mutex_);
    return calls_.size();
}

// Returns a copy, which later calls do not change.
std::vector<std::vector<std::string>> FakeCommandRunner::calls() {
    std::lock_guard<std::mutex> l(mutex_);
    return calls_;
}

}  // namespace voxtrel::platform
