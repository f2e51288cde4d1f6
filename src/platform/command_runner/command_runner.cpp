#include "platform/command_runner/command_runner.h"

#include <mutex>

namespace voxtrel::platform {
namespace {

std::mutex g_mutex;
std::shared_ptr<CommandRunner> g_current;
// A caller may still hold the reference it was handed when a test swaps the runner.
std::vector<std::shared_ptr<CommandRunner>> g_retired;

}  // namespace

CommandRunner& command_runner() {
    std::lock_guard<std::mutex> l(g_mutex);
    if (!g_current) g_current = make_posix_command_runner();
    return *g_current;
}

void set_command_runner(std::shared_ptr<CommandRunner> replacement) {
    std::lock_guard<std::mutex> l(g_mutex);
    if (g_current) g_retired.push_back(g_current);
    g_current = std::move(replacement);
}

}  // namespace voxtrel::platform
