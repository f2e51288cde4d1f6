#include "platform/clock/clock.h"

namespace voxtrel::platform {

std::chrono::system_clock::time_point FakeClock::now() { return wall_; }
std::chrono::steady_clock::time_point FakeClock::steady_now() { return steady_; }
void FakeClock::sleep_for(std::chrono::milliseconds d) { advance(d); }
void FakeClock::set_wall(std::chrono::system_clock::time_point t) { wall_ = t; }
void FakeClock::advance(std::chrono::milliseconds d) {
    wall_ += d;
    steady_ += d;
}

}  // namespace voxtrel::platform
