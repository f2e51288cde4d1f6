#include "platform/child_process/fake_child_process.h"

namespace voxtrel::platform {
namespace {

// Hands the code under test its own handle on a child the test keeps too.
class SharedChild final : public ChildProcess {
public:
    explicit SharedChild(std::shared_ptr<FakeChild> child) : child_(std::move(child)) {}
    pid_t pid() const override { return child_->pid(); }
    support::Result<std::optional<std::string>> exit_status() override { return child_->exit_status(); }
    void stop() override { child_->stop(); }
    PortCheck port_listener(uint16_t port) override { return child_->port_listener(port); }

private:
    // Shared with the layer's children_ list, so the test's FakeChild outlives this handle.
    std::shared_ptr<FakeChild> child_;
};

}  // namespace

support::Result<std::optional<std::string>> FakeChild::exit_status() {
    std::lock_guard<std::mutex> l(mutex_);
    // An inspection error takes precedence over the status, even after the child has ended.
    if (inspection_error_) return support::err(*inspection_error_);
    return status_;
}

void FakeChild::stop() {
    std::lock_guard<std::mutex> l(mutex_);
    // Stopping an ended child keeps its status and leaves stopped() false.
    if (status_) return;
    stopped_ = true;
    status_ = "signal: 15 (SIGTERM)";
}

PortCheck FakeChild::port_listener(uint16_t) {
    std::function<PortCheck()> answer;
    {
        std::lock_guard<std::mutex> l(mutex_);
        // An ended child answers the default: nobody listens, no failure.
        if (status_) return {};
        answer = listener_answer_;
    }
    // Called after the lock is released, so an answer that calls back into this child cannot
    // deadlock; no answer means the child listens.
    return answer ? answer() : PortCheck{PortListener::the_process, PortCheck::Failure::none, ""};
}

void FakeChild::exit_with(std::string status_text) {
    std::lock_guard<std::mutex> l(mutex_);
    status_ = std::move(status_text);
}

void FakeChild::fail_inspection(std::string error) {
    std::lock_guard<std::mutex> l(mutex_);
    inspection_error_ = std::move(error);
}

bool FakeChild::stopped() {
    std::lock_guard<std::mutex> l(mutex_);
    return stopped_;
}

void FakeChild::set_listener_answer(std::function<PortCheck()> answer) {
    std::lock_guard<std::mutex> l(mutex_);
    listener_answer_ = std::move(answer);
}

PortReservation FakeChildProcesses::reserve_port() {
    std::lock_guard<std::mutex> l(mutex_);
    // A fixed answer is returned on every call and the counter does not move.
    if (port_answer_) return *port_answer_;
    PortReservation out;
    out.port = next_port_++;
    return out;
}

support::Result<std::unique_ptr<ChildProcess>> FakeChildProcesses::start(const ChildSpec& spec) {
    std::lock_guard<std::mutex> l(mutex_);
    // Recorded before the error check, so failed starts show up in starts() too.
    starts_.push_back(spec);
    if (start_error_) return support::err(*start_error_);
    // Pids follow earlier successful starts: the first child is 100000, the second 100001.
    auto child = std::make_shared<FakeChild>(static_cast<pid_t>(100000 + children_.size()));
    // Captures this: the layer must outlive any child whose port_listener is still called.
    child->set_listener_answer([this] { return listener_answer(); });
    children_.push_back(child);
    return std::unique_ptr<ChildProcess>(std::make_unique<SharedChild>(child));
}

PortCheck FakeChildProcesses::listener_answer() {
    std::lock_guard<std::mutex> l(mutex_);
    return listener_answer_;
}

void FakeChildProcesses::set_listener_answer(PortCheck answer) {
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
