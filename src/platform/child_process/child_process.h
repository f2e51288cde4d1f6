#pragma once
// Resident helper programs that the app starts and talks to over loopback (the Gemma runtime,
// the formatter server): reserve a free loopback port, start a program on it, ask whether it
// has ended and whether the listener on its port is its own, wait until it is ready, and stop it.
// The Linux implementation is linux_child_process.cpp; FakeChildProcesses (fake_child_process.h)
// is scripted by tests.
//
// A started program is a runtime of its own processes: the program and everything it starts (a
// wrapper script's server, forked workers, a server that daemonizes or calls setsid()). The Linux
// implementation guarantees:
//   - the program gets the argument vector as given (no shell) and the user's environment
//     (support::user_environment) with the named variables set on top, and one more that marks
//     the runtime's processes (VOXTREL_RUNTIME_MARK);
//   - standard input, output and error are /dev/null and no other descriptor of ours is open;
//   - the program is not a process-group leader: it may call setsid() itself;
//   - a stop ends every one of its processes within a bound, and so does the app's end in any way
//     (a crash or SIGKILL included), and the end of its keeper (killed, crashed, or stopped when
//     the app ends); no process that is not the runtime's is ever signalled.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"

namespace voxtrel::platform {

struct ChildSpec {
    std::filesystem::path program;                         // run as is, not looked up in PATH
    std::vector<std::string> arguments;                    // after the program name
    std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment
};

// Who listens on a loopback port, as far as one runtime is concerned.
enum class PortListener {
    nobody,         // no listening socket a connection to 127.0.0.1:<port> could reach
    the_process,    // every such socket belongs to the runtime's own processes
    other_process,  // at least one belongs to someone else
};

struct PortCheck {
    enum class Failure {
        none,
        system,      // the listeners could not be read, or a process of the runtime stayed in its
                     // exit too long to tell (port_listener's wait; `error` says which)
        unreadable,  // a live process of the runtime does not let its open files be read (EACCES)
        hidden,      // a live process of the runtime is hidden from /proc (mounted with hidepid)
    };
    PortListener listener = PortListener::nobody;
    Failure failure = Failure::none;
    std::string error;  // the system's text, naming the process it concerns
    bool ok() const { return failure == Failure::none; }
};

// A started runtime. Thread-safe; once it has ended and been waited for, its status is kept and
// none of its pids is signalled again (they may belong to other processes by then).
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // The program that was started.
    virtual pid_t pid() const = 0;
    // nullopt while it runs; once it has ended, the program's status as text ("exit status: 3",
    // "signal: 9 (SIGKILL)"). It has ended when all its processes have, and also when its program
    // has ended and the port last asked about (port_listener) has no listener of its own: once one
    // was there, or when the program failed (not exit 0) before one was. What is left of it is then
    // stopped, as by stop(). An error (the system's text) when the system cannot be asked.
    virtual support::Result<std::optional<std::string>> exit_status() = 0;
    // SIGTERM and SIGCONT once to each of its processes, SIGKILL to what is left after a grace of
    // 0.5 s, and waits until all have ended: within the grace and 3 s more whatever its keeper does,
    // with a log line when something could not be waited for. Harmless after it ended.
    virtual void stop() = 0;
    // Whether the listeners that a connection to 127.0.0.1:<port> could reach are its own. An
    // ended runtime holds none. The reserved port is free only until the runtime binds it: any
    // other program may take it first, or join it later (SO_REUSEPORT). A process of the runtime
    // caught in its exit is waited for up to 2 s (its open files cannot be read meanwhile), then
    // Failure::system. Applies exit_status()'s rule for a runtime whose program has ended.
    virtual PortCheck port_listener(uint16_t port) = 0;
};

struct PortReservation {
    enum class Failure { none, bind, read };
    uint16_t port = 0;
    Failure failure = Failure::none;
    std::string error;  // the system's text, when failed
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
};

// A runtime started on a port.
struct Started {
    std::shared_ptr<ChildProcess> child;
    uint16_t port = 0;
};

// How to wait for a runtime until it is ready.
struct ReadinessWait {
    std::chrono::steady_clock::time_point deadline;  // on the installed clock
    std::chrono::milliseconds poll{100};
    const std::atomic<bool>* stopped = nullptr;  // the load was given up
    // Asked once the port's listener is the runtime's own: whether it answers as ready (a health
    // check). Empty: listening is ready.
    std::function<bool(uint16_t port)> answers;
    // Called once a stranger was found on port `taken` and the runtime there was stopped: starts it
    // again on a new port; nullopt when the load was given up meanwhile. Empty: no second start.
    std::function<support::Result<std::optional<Started>>(uint16_t taken)> restart;
};

enum class Readiness {
    ready,
    stopped,         // the load was given up
    timed_out,       // the deadline passed
    exited,          // the runtime ended; `detail` is its status
    stranger,        // another program listens on the port, after the one restart too
    check_failed,    // the port could not be checked; see `check`
    inspect_failed,  // the runtime's end could not be asked; `detail` is the system's text
    restart_failed,  // `restart` answered this error in `detail`
};

struct ReadinessOutcome {
    Readiness readiness = Readiness::ready;
    Started last;                 // the runtime waited for last (the second one after a stranger)
    std::string detail;
    PortCheck check;              // check_failed
    std::vector<uint16_t> taken;  // ports found taken by strangers, in order
};

// Polls the runtime until it is ready or the wait ends otherwise. Nothing is sent to the port
// (not even `answers`) before its listener is the runtime's own.
ReadinessOutcome wait_until_ready(Started first, const ReadinessWait& how);

// The process-wide layer: real processes unless a test installed another.
ChildProcesses& child_processes();
void set_child_processes(std::shared_ptr<ChildProcesses> replacement);  // nullptr restores the real one

std::shared_ptr<ChildProcesses> make_linux_child_processes();

}  // namespace voxtrel::platform
