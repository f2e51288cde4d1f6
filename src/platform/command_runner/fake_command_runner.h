#pragma once
// Scripted programs for tests: a handler answers each argument vector; every call is recorded.
#include <functional>
#include <mutex>
#include <vector>

#include "platform/command_runner/command_runner.h"

namespace voxtrel::platform {

class FakeCommandRunner : public CommandRunner {
public:
    using Handler = std::function<support::Result<CommandOutput>(const std::vector<std::string>& argv)>;

    // Without a handler every program is missing ("No such file or directory").
    explicit FakeCommandRunner(Handler handler = nullptr) : handler_(std::move(handler)) {}

    using CommandRunner::run;
    support::Result<CommandOutput> run(const std::vector<std::string>& argv, ProgramLocale locale) override;

    void set_handler(Handler handler);
    size_t call_count();
    std::vector<std::vector<std::string>> calls();  // in order

private:
    std::mutex mutex_;
    Handler handler_;
    std::vector<std::vector<std::string>> calls_;
};

}  // namespace voxtrel::platform
