#pragma once
// Synthetic keys for tests: records the events ("open", "control down", "v up", ...) and can be
// told to fail at any of them.
#include <mutex>

#include "platform/synthetic_keys/synthetic_keys.h"

namespace voxtrel::platform {

class FakeSyntheticKeys : public SyntheticKeys {
public:
    bool open() override;
    bool wait_for_modifier_release(std::chrono::milliseconds max_wait, const Waiter& wait) override;
    int release_held_modifiers() override;
    bool send(SyntheticKey key, bool down) override;
    void close() override;

    std::vector<std::string> events();

    bool fail_open = false;
    std::string fail_event;         // e.g. "v up": that event and all later ones are not made
    int held_modifiers = 0;         // modifiers "held" while the paste waits for their release
    int released_after_polls = -1;  // the user lets go after this many polls (-1: never)

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

}  // namespace voxtrel::platform
