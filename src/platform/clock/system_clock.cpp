#include <atomic>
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

SystemClock system_clock;
std::atomic<Clock*> current{&system_clock};

}  // namespace

Clock& clock() { return *current.load(); }
void set_clock(Clock* replacement) { current.store(replacement ? replacement : &system_clock); }

}  // namespace voxtrel::platform
