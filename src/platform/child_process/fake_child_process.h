#pragma once
// Scripted children for tests: no process is started. A test decides what reserve_port, start
// and each child's port_listener answer and how each started child behaves; every start is
// recorded.
#include <functional>
#include <mutex>
#include <vector>

#include "platform/child_process/child_process.h"

namespace voxtrel::platform {

// A child that runs until the test ends it. Shared between the test and the code under test.
class FakeChild : public ChildProcess {
public:
    explicit FakeChild(pid_t pid) : pid_(pid) {}
    pid_t pid() const override { return pid_; }
    support::Result<std::optional<std::string>> exit_status() override;
    void stop() override;
    // The layer's listener answer, or none (nobody) once the child has ended.
    PortCheck port_listener(uint16_t port) override;

    void exit_with(std::string status_text);  // it ends on its own
    void fail_inspection(std::string error);  // exit_status() answers this error from now on
    bool stopped();
    void set_listener_answer(std::function<PortCheck()> answer);

private:
    const pid_t pid_;
    std::mutex mutex_;
    std::optional<std::string> status_;
    std::optional<std::string> inspection_error_;
    std::function<PortCheck()> listener_answer_;
    bool stopped_ = false;
};

class FakeChildProcesses : public ChildProcesses {
public:
    PortReservation reserve_port() override;
    support::Result<std::unique_ptr<ChildProcess>> start(const ChildSpec& spec) override;

    void set_port_answer(PortReservation answer);  // default: ports 40001, 40002, ... in turn
    void fail_starts(std::string error);           // start() answers this error
    // Every child's port_listener() answers this from now on; default: the child listens.
    void set_listener_answer(PortCheck answer);
    std::vector<ChildSpec> starts();                     // in order
    std::vector<std::shared_ptr<FakeChild>> children();  // one per successful start

private:
    PortCheck listener_answer();

    std::mutex mutex_;
    std::optional<PortReservation> port_answer_;
    uint16_t next_port_ = 40001;
    std::optional<std::string> start_error_;
    PortCheck listener_answer_{PortListener::the_process, PortCheck::Failure::none, ""};
    std::vector<ChildSpec> starts_;
    std::vector<std::shared_ptr<FakeChild>> children_;
};

}  // namespace voxtrel::platform
