/*
 * Stands in for the updater in tests: each call is appended to calls_ under the mutex, then
 * answered from the public fields.
 */
#include "platform/updater/fake_updater.h"

namespace voxtrel::platform {

support::Result<std::optional<UpdateInfo>> FakeUpdater::check(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> l(mutex_);
    calls_.push_back({"check", timeout, {}});
    return check_answer;
}

support::Status FakeUpdater::download_and_install(const UpdateInfo& update, const DownloadListener& listener,
                                                  std::chrono::milliseconds timeout) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back({"install", timeout, update.version});
    }
    // The listener runs outside the lock, so it may call calls() without deadlocking.
    for (const auto& event : events) listener(event);
    return install_answer;
}

std::vector<FakeUpdater::Call> FakeUpdater::calls() {
    std::lock_guard<std::mutex> l(mutex_);
    return calls_;
}

}  // namespace voxtrel::platform
