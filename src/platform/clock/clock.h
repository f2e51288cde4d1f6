#pragma once
// Wall clock and monotonic clock, swappable for tests.
#include <chrono>
#include <memory>

namespace voxtrel::platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() = 0;          // wall clock
    virtual std::chrono::steady_clock::time_point steady_now() = 0;   // for intervals
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The process-wide clock: the system clock unless a test installed another.
Clock& clock();
// Installs `replacement` (nullptr restores the system clock). Not owned.
void set_clock(Clock* replacement);

// A clock that only moves when told to. sleep_for advances it instantly.
class FakeClock : public Clock {
public:
    std::chrono::system_clock::time_point now() override;
    std::chrono::steady_clock::time_point steady_now() override;
    void sleep_for(std::chrono::milliseconds duration) override;

    void set_wall(std::chrono::system_clock::time_point t);
    void advance(std::chrono::milliseconds duration);

private:
    std::chrono::system_clock::time_point wall_{};
    std::chrono::steady_clock::time_point steady_{};
};

}  // namespace voxtrel::platform
