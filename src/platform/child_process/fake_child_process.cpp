#include "platform/child_process/fake_child_process.h"

namespace voxtrel::platform {
namespace {

// Hands the code under test its own handle on a child the test keeps too.
class SharedChild final : public ChildProcess {
public:
    explicit SharedChild(std::shared_ptr<FakeChild> child) : child_(std::move(child)) {}
    pid_t pid() const override { return child_->pid(); }
    support::Result<std::optional<std::string>> exit_status() override { return child_->exit_status(); }
    void kill_and_wait() override { child_->kill_and_wait(); }

private:
    std::shared_ptr<FakeChild> child_;
};

}  // namespace

support::Result<std::optional<std::string>> FakeChild::exit_status() {
    std::lock_guard<std::mutex> l(mutex_);
    if (inspection_error_) return support::err(*inspection_error_);
    return status_;
}

void FakeChild::kill_and_wait() {
    std::lock_guard<std::mutex> l(mutex_);
    if (status_) return;
    killed_ = true;
    status_ = "signal: 9 (SIGKILL)";
}

void FakeChild::exit_with(std::string status_text) {
    std::lock_guard<std::mutex> l(mutex_);
    status_ = std::move(status_text);
}

void FakeChild::fail_inspection(std::string error) {
    std::lock_guard<std::mutex> l(mutex_);
    inspection_error_ = std::move(error);
}

bool FakeChild::killed() {
    std::lock_guard<std::mutex> l(mutex_);
    return killed_;
}

PortReservation FakeChildProcesses::reserve_port() {
    std::lock_guard<std::mutex> l(mutex_);
    if (port_answer_) return *port_answer_;
    PortReservation out;
    out.port = next_port_++;
    return out;
}

support::Result<std::unique_ptr<ChildProcess>> FakeChildProcesses::start(const ChildSpec& spec) {
    std::lock_guard<std::mutex> l(mutex_);
    starts_.push_back(spec);
    if (start_error_) return support::err(*start_error_);
    auto child = std::make_shared<FakeChild>(static_cast<pid_t>(100000 + children_.size()));
    children_.push_back(child);
    return std::unique_ptr<ChildProcess>(std::make_unique<SharedChild>(child));
}

support::Result<PortListener> FakeChildProcesses::port_listener(pid_t, uint16_t) {
    std::lock_guard<std::mutex> l(mutex_);
    return listener_answer_;
}

void FakeChildProcesses::set_listener_answer(support::Result<PortListener> answer) {
    std::lock_guard<std::mutex> l(mutex_);
    listener_answer_ = std::move(answer);
}

void FakeChildProcesses::set_port_answer(PortReservation answer) {
    std::lock_guard<std::mutex> l(mutex_);
    port_answer_ = std::move(answer);
}

void FakeChildProcesses::fail_starts(std::string error) {
    std::lock_guard<std::mutex> l(mutex_);
    start_error_ = std::move(error);
}

std::vector<ChildSpec> FakeChildProcesses::starts() {
    std::lock_guard<std::mutex> l(mutex_);
    return starts_;
}

std::vector<std::shared_ptr<FakeChild>> FakeChildProcesses::children() {
    std::lock_guard<std::mutex> l(mutex_);
    return children_;
}

}  // namespace voxtrel::platform
