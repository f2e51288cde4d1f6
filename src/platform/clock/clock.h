#pragma once
// Wall clock and monotonic clock, swappable for tests. system_clock.cpp is the real one;
// FakeClock (fake_clock.h) moves only when a test says so.
#include <chrono>
#include <memory>

namespace voxtrel::platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() = 0;         // wall clock
    virtual std::chrono::steady_clock::time_point steady_now() = 0;  // for intervals
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The process-wide clock: the system clock unless a test installed another.
Clock& clock();
void set_clock(std::shared_ptr<Clock> replacement);  // nullptr restores the system clock

std::shared_ptr<Clock> make_system_clock();

}  // namespace voxtrel::platform
