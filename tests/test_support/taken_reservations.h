#pragma once
// The real child-process layer, except that its first port reservations answer ports a test
// chose (ports a stranger already listens on): what a busy machine does when another program
// takes the reserved port before the child binds it. Later reservations are the real ones.
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/child_process/child_process.h"
#include "test_support/held_port.h"

namespace voxtrel::testing {

class TakenReservations : public platform::ChildProcesses {
public:
    explicit TakenReservations(std::vector<uint16_t> first_ports) : taken_(first_ports.begin(), first_ports.end()) {}

    platform::PortReservation reserve_port() override {
        std::lock_guard<std::mutex> l(mutex_);
        platform::PortReservation out;
        if (!taken_.empty()) {
            out.port = taken_.front();
            taken_.pop_front();
        } else {
            out = real_->reserve_port();
        }
        reserved_.push_back(out.port);
        return out;
    }
    support::Result<std::unique_ptr<platform::ChildProcess>> start(const platform::ChildSpec& spec) override {
        auto started = real_->start(spec);
        std::lock_guard<std::mutex> l(mutex_);
        if (started) started_.push_back((*started)->pid());
        return started;
    }

    std::vector<uint16_t> reserved() {  // every answer, in order
        std::lock_guard<std::mutex> l(mutex_);
        return reserved_;
    }
    std::vector<pid_t> started() {  // every child, in order
        std::lock_guard<std::mutex> l(mutex_);
        return started_;
    }

private:
    const std::shared_ptr<platform::ChildProcesses> real_ = platform::make_linux_child_processes();
    std::mutex mutex_;
    std::deque<uint16_t> taken_;
    std::vector<uint16_t> reserved_;
    std::vector<pid_t> started_;
};

// Two ports that strangers listen on, the first `taken` of them answered to the next
// reservations while the object lives; the real layer comes back when it goes.
struct StrangersOnReservedPorts {
    HeldPort first{HeldPort::Kind::listening};
    HeldPort second{HeldPort::Kind::listening};
    std::shared_ptr<TakenReservations> layer;

    explicit StrangersOnReservedPorts(int taken) {
        std::vector<uint16_t> ports = {first.port()};
        if (taken == 2) ports.push_back(second.port());
        layer = std::make_shared<TakenReservations>(ports);
        platform::set_child_processes(layer);
    }
    ~StrangersOnReservedPorts() { platform::set_child_processes(nullptr); }
    StrangersOnReservedPorts(const StrangersOnReservedPorts&) = delete;
    StrangersOnReservedPorts& operator=(const StrangersOnReservedPorts&) = delete;

    bool held() const { return first.held() && second.held(); }
    bool contacted() { return first.was_connected() || second.was_connected(); }
};

}  // namespace voxtrel::testing
