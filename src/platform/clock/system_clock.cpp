/*
 * The real clock: each call forwards to std::chrono's system and steady clocks or to
 * std::this_thread::sleep_for. make_system_clock hands out a new shared instance, which clock.cpp
 * uses as its default.
 */
#include <thread>

#include "platform/clock/clock.h"

namespace voxtrel::platform {
namespace {

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<Clock> make_system_clock() { return std::make_shared<SystemClock>(); }

}  // namespace voxtrel::platform
