/*
 * Records each call as an event string under mutex_, so a test can read the whole sequence through
 * events() while other threads send. fail_open makes open answer false and record "open failed".
 * An event equal to fail_event answers false and is not recorded. The modifier fields drive a
 * simulated release wait.
 */
#include "platform/synthetic_keys/fake_synthetic_keys.h"

namespace voxtrel::platform {

bool FakeSyntheticKeys::open() {
    std::lock_guard<std::mutex> l(mutex_);
    events_.push_back(fail_open ? "open failed" : "open");
    return !fail_open;
}

bool FakeSyntheticKeys::wait_for_modifier_release(std::chrono::milliseconds max_wait, const Waiter& wait) {
    int polls = 0;
    std::chrono::milliseconds waited{0};
    // Simulated time, where each poll adds 10 ms. With held_modifiers 2 and released_after_polls
    // 3, it waits three times and answers true at 30 ms. With a max_wait of 20 ms, it stops after
    // two polls and answers false.
    while (held_modifiers > 0 && waited < max_wait) {
        if (released_after_polls >= 0 && polls >= released_after_polls) {
            held_modifiers = 0;
            break;
        }
        wait(std::chrono::milliseconds(10));
        waited += std::chrono::milliseconds(10);
        ++polls;
    }
    return held_modifiers == 0;
}

int FakeSyntheticKeys::release_held_modifiers() {
    int released = held_modifiers;
    held_modifiers = 0;
    std::lock_guard<std::mutex> l(mutex_);
    if (released) events_.push_back("released " + std::to_string(released) + " modifiers");
    return released;
}

bool FakeSyntheticKeys::send(SyntheticKey key, bool down) {
    std::string name = std::string(key == SyntheticKey::control ? "control" : "v") + (down ? " down" : " up");
    std::lock_guard<std::mutex> l(mutex_);
    if (!fail_event.empty() && name == fail_event) return false;
    events_.push_back(name);
    return true;
}

void FakeSyntheticKeys::close() {
    std::lock_guard<std::mutex> l(mutex_);
    events_.push_back("close");
}

std::vector<std::string> FakeSyntheticKeys::events() {
    std::lock_guard<std::mutex> l(mutex_);
    return events_;
}

}  // namespace voxtrel::platform
