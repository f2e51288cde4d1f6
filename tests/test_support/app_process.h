#pragma once
// Runs the real voxtrel binary as a child with its own environment and collects its standard
// output and standard error line by line while it runs.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/spawn.h"
#include "test_support/temp_dir.h"

namespace voxtrel::testing {

class AppProcess {
public:
    // `env` is added to (and overrides) the test's own environment.
    AppProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
    ~AppProcess();  // kills a child still running
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    int pid() const { return child_.pid(); }
    // Waits until a standard-error line contains `text`; the line, or nothing on time-out.
    std::optional<std::string> wait_for_stderr(const std::string& text, std::chrono::milliseconds limit);
    // Waits for the child to end: its exit status (128+signal when killed), or nothing on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    std::vector<std::string> stdout_lines();
    std::vector<std::string> stderr_lines();
    size_t count_stderr(const std::string& text);
    std::string stderr_text();

private:
    void reader(int fd, std::vector<std::string>* lines);

    Child child_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> out_, err_;
    std::thread out_reader_, err_reader_;
};

// A session bus of the test's own: the app is single-instance per bus, and tests run in parallel.
class PrivateBus {
public:
    PrivateBus();
    const std::string& address() const { return address_; }  // empty when the daemon did not start

private:
    TempDir socket_dir_;  // the daemon dies by SIGKILL and leaves its socket: it goes with this
    AppProcess daemon_;
    std::string address_;
};

// The app's environment in a desktop test: the bus, the data and XDG folders below `dir`, no
// accessibility bridge, and `script` (a path) run in the page.
std::map<std::string, std::string> app_test_env(const TempDir& dir, const PrivateBus& bus, const std::string& script);

}  // namespace voxtrel::testing
