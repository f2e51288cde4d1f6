#pragma once
// Resident helper programs that the app starts and talks to over loopback (the Gemma runtime,
// the formatter server): reserve a free loopback port, start a program on it, ask whether it
// has exited and whether it is the one listening on its port, and kill it. The Linux implementation is linux_child_process.cpp;
// FakeChildProcesses (fake_child_process.h) is scripted by tests.
//
// What the Linux implementation guarantees a started child:
//   - it gets the argument vector as given (no shell) and the user's environment
//     (support::user_environment) with the named variables set on top;
//   - standard input, output and error are /dev/null and no other descriptor of ours is open;
//   - it is killed (SIGKILL) when the app ends in any way, a crash or SIGKILL included.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace voxtrel::platform {

struct ChildSpec {
    std::filesystem::path program;                         // run as is, not looked up in PATH
    std::vector<std::string> arguments;                    // after the program name
    std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment
};

// A started child. Thread-safe; once reaped, the exit status is kept and the pid is never
// signalled again (it may belong to another process by then).
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual pid_t pid() const = 0;
    // Non-blocking: nullopt while it runs; once it has ended, its status as text ("exit status:
    // 3", "signal: 9 (SIGKILL)"). An error (the system's text) when the system cannot be asked.
    virtual support::Result<std::optional<std::string>> exit_status() = 0;
    // SIGKILL, then wait until it is reaped. Errors are ignored; harmless after it ended.
    virtual void kill_and_wait() = 0;
};

struct PortReservation {
    enum class Failure { none, bind, read };
    uint16_t port = 0;
    Failure failure = Failure::none;
    std::string error;  // the system's text, when failed
};

// Who listens on a loopback port, as far as one process is concerned.
enum class PortListener {
    nobody,         // no listening socket a connection to 127.0.0.1:<port> could reach
    the_process,    // every such socket is one of the process's own descriptors
    other_process,  // at least one belongs to someone else
};

class ChildProcesses {
public:
    virtual ~ChildProcesses() = default;
    // Binds a TCP listener to 127.0.0.1 port 0, reads the port it got and closes it again.
    virtual PortReservation reserve_port() = 0;
    // Starts `spec.program`. An error (the system's text, e.g. "No such file or directory")
    // when it cannot be started; a program that starts and then fails is reported by
    // exit_status().
    virtual support::Result<std::unique_ptr<ChildProcess>> start(const ChildSpec& spec) = 0;
    // Whether process `pid` listens on loopback port `port`. The reserved port is free only
    // until the child binds it: any other program may take it first, and then a connection to
    // the port reaches that program. An error (the system's text) when the system cannot be
    // asked.
    virtual support::Result<PortListener> port_listener(pid_t pid, uint16_t port) = 0;
};

// How a wait for a started child's own listener on its reserved port ended: `stranger` when
// another program listens there, which must never be sent anything.
enum class Readiness { ready, stranger, failed };
struct Waited {
    Readiness readiness;
    std::string error;  // when failed
};

// How a resident runtime is named in the messages of wait_past_stranger.
struct RuntimeNames {
    std::string_view log_prefix;  // "gemma_engine"
    std::string_view child;       // "runtime": "stopping the runtime"
    std::string_view port_use;    // "LiteRT-LM": "the port reserved for LiteRT-LM"
    std::string_view failure;     // "Could not start the resident LiteRT-LM runtime"
    std::string_view stopped;     // the answer when the load was given up meanwhile
};

// "another program listens on localhost:<port>, the port reserved for <port_use>"
std::string taken_port_text(uint16_t port, std::string_view port_use);

// Once `first` found a stranger on `port`: stops `child`, starts a new one through `restart`
// (which reserves a new port into `port`; nullptr when the load was given up meanwhile) and waits
// for it through `wait`. A stranger on the second port too ends the load with a clear failure.
// Any other outcome of `first` is answered as it is.
Waited wait_past_stranger(Waited first, std::shared_ptr<ChildProcess>& child, const uint16_t& port,
                          const RuntimeNames& names,
                          const std::function<support::Result<std::shared_ptr<ChildProcess>>()>& restart,
                          const std::function<Waited(ChildProcess&)>& wait);

// The process-wide layer: real processes unless a test installed another.
ChildProcesses& child_processes();
void set_child_processes(std::shared_ptr<ChildProcesses> replacement);  // nullptr restores the real one

std::shared_ptr<ChildProcesses> make_linux_child_processes();

}  // namespace voxtrel::platform
