#pragma once
// Scripted authorization for tests.
#include <mutex>

#include "platform/mic_permission/mic_permission.h"

namespace voxtrel::platform {

class FakeMicPermission : public MicPermission {
public:
    std::optional<int> authorization_status() override;
    bool request_access(std::function<void(bool granted)> completion) override;

    std::optional<int> status = 0;
    // The answer the request gives at once; nullopt: the completion is kept (see answer()).
    std::optional<bool> immediate_answer;
    int requests = 0;
    // Calls the kept completion (a late answer); false when none is kept.
    bool answer(bool granted);

private:
    std::mutex mutex_;
    std::function<void(bool)> kept_;
};

}  // namespace voxtrel::platform
