#include <mutex>

#include "support/layer_slot.h"
#include <vector>

#include "platform/audio_input/pulse_audio_input.h"
#include "platform/mic_permission/fake_mic_permission.h"

namespace voxtrel::platform {

namespace {

// No per-application prompt on Linux: whoever can reach the sound server may capture.
class LinuxMicPermission : public MicPermission {
public:
    std::optional<int> authorization_status() override {
        if (!pulse_server_reachable()) return std::nullopt;
        return 3;
    }
    bool request_access(std::function<void(bool)> completion) override {
        if (!pulse_server_reachable()) return false;
        completion(true);
        return true;
    }
};


}  // namespace

static support::LayerSlot<MicPermission>& slot() {
    static support::LayerSlot<MicPermission> slot([]() -> std::shared_ptr<MicPermission> { return std::make_shared<LinuxMicPermission>(); });
    return slot;
}

MicPermission& mic_permission() { return slot().get(); }

void set_mic_permission(std::shared_ptr<MicPermission> replacement) { slot().set(std::move(replacement)); }

std::optional<int> FakeMicPermission::authorization_status() {
    std::lock_guard<std::mutex> l(mutex_);
    return status;
}

bool FakeMicPermission::request_access(std::function<void(bool)> completion) {
    std::optional<bool> now;
    {
        std::lock_guard<std::mutex> l(mutex_);
        ++requests;
        if (!status) return false;
        now = immediate_answer;
        if (!now) kept_ = completion;
    }
    if (now) completion(*now);
    return true;
}

bool FakeMicPermission::answer(bool granted) {
    std::function<void(bool)> fn;
    {
        std::lock_guard<std::mutex> l(mutex_);
        fn = std::move(kept_);
        kept_ = nullptr;
    }
    if (!fn) return false;
    fn(granted);
    return true;
}

}  // namespace voxtrel::platform
