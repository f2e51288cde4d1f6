#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/clock/clock.h"

namespace voxtrel::platform {

// A clock that only moves when told to. sleep_for advances it instantly, unless blocking
// sleeps are on: then a sleeper waits until advance() has moved the clock past its deadline
// (for tests that drive several threads through time). Safe to use from any thread.
class FakeClock : public Clock {
public:
    std::chrono::system_clock::time_point now() override;
    std::chrono::steady_clock::time_point steady_now() override;
    void sleep_for(std::chrono::milliseconds duration) override;

    void set_wall(std::chrono::system_clock::time_point t);
    void advance(std::chrono::milliseconds duration);

    void set_blocking_sleeps(bool on);
    size_t sleepers();  // threads inside a blocking sleep_for now
    // Waits (real time, at most `timeout`) until at least `count` threads sleep on this clock.
    bool wait_for_sleepers(size_t count, std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool blocking_ = false;
    size_t sleepers_ = 0;
    std::chrono::system_clock::time_point wall_{};
    std::chrono::steady_clock::time_point steady_{};
};

}  // namespace voxtrel::platform
