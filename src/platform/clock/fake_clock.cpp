/*
 * Keeps a fake wall time and steady time under one mutex. Every change is announced on the
 * changed_ condition variable, which both blocking sleepers and wait_for_sleepers wait on. A
 * blocking sleep_for counts itself in sleepers_ and waits until advance() carries steady time to
 * its deadline, or until set_blocking_sleeps(false) lets it go. A test can therefore call
 * wait_for_sleepers(n) before advance() to know that n threads are parked.
 */
#include "platform/clock/fake_clock.h"

namespace voxtrel::platform {

std::chrono::system_clock::time_point FakeClock::now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wall_;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return steady_;
}

void FakeClock::sleep_for(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A non-blocking sleep moves both clocks by d at once, so a single-threaded test never stalls
    // here.
    if (!blocking_) {
        wall_ += d;
        steady_ += d;
        return;
    }
    // The deadline is measured on steady time only, so set_wall never wakes a sleeper; with steady
    // at 10s, a 500ms sleep waits until advance() reaches 10.5s.
    auto deadline = steady_ + d;
    ++sleepers_;
    // Wakes wait_for_sleepers, so a test sees this sleeper counted before it advances the clock.
    changed_.notify_all();
    // Turning blocking sleeps off releases every sleeper without moving time.
    changed_.wait(lock, [&] { return steady_ >= deadline || !blocking_; });
    --sleepers_;
    changed_.notify_all();
}

void FakeClock::set_wall(std::chrono::system_clock::time_point t) {
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ = t;
}

void FakeClock::advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mutex_);
    wall_ += d;
    steady_ += d;
    changed_.notify_all();
}

void FakeClock::set_blocking_sleeps(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    blocking_ = on;
    changed_.notify_all();
}

size_t FakeClock::sleepers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleepers_;
}

bool FakeClock::wait_for_sleepers(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false if `timeout` of real time passes while fewer than `count` threads are asleep.
    return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= count; });
}

}  // namespace voxtrel::platform
