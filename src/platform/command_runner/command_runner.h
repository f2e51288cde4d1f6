#pragma once
// Short-lived helper programs: run an argument vector (no shell involved), wait for the program
// to end and collect its exit status, standard output and standard error. The Linux
// implementation is posix_command_runner.cpp; FakeCommandRunner (fake_command_runner.h) is
// scripted by tests.
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace voxtrel::platform {

struct CommandOutput {
    int exit_status = 0;      // the program's exit code; 128 + signal number when a signal ended it
    std::string stdout_text;  // raw bytes
    std::string stderr_text;
};

// The locale a program runs in: the user's, or the C locale for output that is parsed (a
// translated program answers "Mute: ja" on a German desktop).
enum class ProgramLocale { inherited, c };

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // argv[0] is looked up in PATH. An error when the program cannot be started (the system's
    // error text, e.g. "No such file or directory"). In the C locale the program sees LC_ALL=C
    // and none of LANG, LANGUAGE and the other LC_ variables.
    virtual support::Result<CommandOutput> run(const std::vector<std::string>& argv, ProgramLocale locale) = 0;
    support::Result<CommandOutput> run(const std::vector<std::string>& argv) {
        return run(argv, ProgramLocale::inherited);
    }
};

// The process-wide runner: real processes unless a test installed another.
CommandRunner& command_runner();
void set_command_runner(std::shared_ptr<CommandRunner> replacement);  // nullptr restores the real one

std::shared_ptr<CommandRunner> make_posix_command_runner();

}  // namespace voxtrel::platform
