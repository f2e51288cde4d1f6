#include "support/environment.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

extern char** environ;

namespace voxtrel::support {
namespace {

std::mutex names_mutex;
std::vector<std::string> web_only_names;             // set by us, for the web processes alone
std::optional<std::vector<std::string>> user_taken;  // the environment as the user gave it

// GTK reads these once, for this start's window, and removes them: a child that inherited them
// would claim a launch that is not its own.
bool belongs_to_this_launch(std::string_view name) {
    return name == "DESKTOP_STARTUP_ID" || name == "XDG_ACTIVATION_TOKEN";
}

std::vector<std::string> read_user_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool web_only = false;
        for (const std::string& dropped : web_only_names) web_only = web_only || name == dropped;
        if (!web_only && !belongs_to_this_launch(name)) out.emplace_back(entry);
    }
    return out;
}

}  // namespace

void take_user_environment() {
    std::lock_guard<std::mutex> l(names_mutex);
    if (!user_taken) user_taken = read_user_environment();
}

void set_for_web_processes(const char* name, const char* value) {
    if (std::getenv(name)) return;  // the user's own value stays, for every child
    if (::setenv(name, value, 1) != 0) return;
    std::lock_guard<std::mutex> l(names_mutex);
    web_only_names.emplace_back(name);
}

void replace_for_web_processes(const char* name, const char* value) {
    if (::setenv(name, value, 1) != 0) return;
    std::lock_guard<std::mutex> l(names_mutex);
    web_only_names.emplace_back(name);
}

std::vector<std::string> user_environment() {
    std::lock_guard<std::mutex> l(names_mutex);
    return user_taken ? *user_taken : read_user_environment();
}

std::vector<char*> environment_block(std::vector<std::string>& entries) {
    std::vector<char*> block;
    block.reserve(entries.size() + 1);
    for (std::string& entry : entries) block.push_back(entry.data());
    block.push_back(nullptr);
    return block;
}

}  // namespace voxtrel::support
