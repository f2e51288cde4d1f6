#pragma once
// The tests' one way to start another program: chosen standard streams and environment, a wait
// with a time limit, and a child that never outlives its object.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace voxtrel::testing {

enum class Stream { inherit, null, pipe };

struct SpawnOptions {
    Stream in = Stream::inherit;
    Stream out = Stream::inherit;
    Stream err = Stream::inherit;
    bool err_to_out = false;                   // standard error goes where standard output goes
    std::map<std::string, std::string> env{};  // added to, and overriding, the test's environment
    std::vector<int> pass_fds{};               // open descriptors the child keeps, at the same numbers
};

// A running program. A name without a slash is looked up in PATH; a program that cannot be
// started throws std::runtime_error.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const SpawnOptions& options = {});
    ~Child();  // kills (SIGKILL) and reaps a child still running, closes the pipes
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The parent's ends of the piped streams (-1 when not piped). `take_*` hands the descriptor
    // over: the caller closes it.
    int in_fd() const { return in_; }
    int out_fd() const { return out_; }
    int err_fd() const { return err_; }
    int take_in();
    int take_out();
    int take_err();
    void close_in();

    // The exit status (128 + signal when killed), or nothing when it is still running at `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    int wait();
    void signal(int signal_number);
    // The next line of the piped standard output, without its line end; nothing at its end or
    // when no whole line came within `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Everything the piped standard output still gives, to its end.
    std::string read_out();

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<int> status_;
    std::string pending_;  // read from the output beyond the last line given
};

struct Finished {
    int status;       // exit status, 128 + signal when killed
    std::string out;  // standard output (with standard error when `err_to_out`)
};

// Runs a program to its end with its standard output piped.
Finished run(const std::vector<std::string>& argv, SpawnOptions options = {});

}  // namespace voxtrel::testing
