#pragma once
// The system's permission for this application to capture audio. Linux has no per-application
// prompt: capture is allowed while the sound server is reachable. Without a reachable server
// there is no authorization facility at all, which callers treat like a system without one.
#include <functional>
#include <memory>
#include <optional>

namespace voxtrel::platform {

// Authorization values: 0 not determined, 1 restricted, 2 denied, 3 authorized.
class MicPermission {
public:
    virtual ~MicPermission() = default;
    // nullopt: no authorization facility (the sound server cannot be reached).
    virtual std::optional<int> authorization_status() = 0;
    // Asks for access. False when there is no facility; otherwise `completion` is called once
    // with the answer, on any thread, possibly before this returns, possibly never.
    virtual bool request_access(std::function<void(bool granted)> completion) = 0;
};

MicPermission& mic_permission();
void set_mic_permission(std::shared_ptr<MicPermission> replacement);  // nullptr: Linux one

std::shared_ptr<MicPermission> make_linux_mic_permission();

}  // namespace voxtrel::platform
