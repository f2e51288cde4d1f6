/*
 * Answers authorization from public fields under one mutex: request_access either answers at once
 * from immediate_answer or keeps the completion until answer() delivers it.
 */
#include "platform/mic_permission/fake_mic_permission.h"

namespace voxtrel::platform {

std::optional<int> FakeMicPermission::authorization_status() {
    std::lock_guard<std::mutex> l(mutex_);
    return status;
}

bool FakeMicPermission::request_access(std::function<void(bool)> completion) {
    std::optional<bool> now;
    {
        std::lock_guard<std::mutex> l(mutex_);
        ++requests;
        // Refused requests still count, so a nullopt status (no facility) shows up in requests.
        if (!status) return false;
        now = immediate_answer;
        if (!now) kept_ = completion;
    }
    // The completion runs after the lock is released, so it may call back into this object without
    // deadlock.
    if (now) completion(*now);
    return true;
}

bool FakeMicPermission::answer(bool granted) {
    std::function<void(bool)> fn;
    {
        std::lock_guard<std::mutex> l(mutex_);
        fn = std::move(kept_);
        // A moved-from function is left unspecified, so it is cleared explicitly; a second
        // answer() then returns false.
        kept_ = nullptr;
    }
    if (!fn) return false;
    fn(granted);
    return true;
}

}  // namespace voxtrel::platform
