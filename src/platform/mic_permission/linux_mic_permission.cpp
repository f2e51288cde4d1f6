#include "platform/audio_input/pulse_audio_input.h"
#include "platform/mic_permission/mic_permission.h"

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

std::shared_ptr<MicPermission> make_linux_mic_permission() { return std::make_shared<LinuxMicPermission>(); }

}  // namespace voxtrel::platform
