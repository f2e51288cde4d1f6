#pragma once
// Updater for tests: answers checks from `check_answer`, replays `events` on a download and
// answers `install_answer`; records the calls.
#include <mutex>
#include <vector>

#include "platform/updater/updater.h"

namespace voxtrel::platform {

class FakeUpdater : public Updater {
public:
    support::Result<std::optional<UpdateInfo>> check(std::chrono::milliseconds timeout) override;
    support::Status download_and_install(const UpdateInfo& update, const DownloadListener& listener,
                                         std::chrono::milliseconds timeout) override;

    support::Result<std::optional<UpdateInfo>> check_answer = std::optional<UpdateInfo>{};
    std::vector<DownloadEvent> events;
    support::Status install_answer;

    struct Call {
        std::string op;  // "check" or "install"
        std::chrono::milliseconds timeout;
        std::string version;  // the update installed
    };
    std::vector<Call> calls();

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace voxtrel::platform
