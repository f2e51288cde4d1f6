#pragma once
// The command dispatcher: the page's named commands, their arguments, how each one runs
// (main thread, async task, or a blocking-pool job) and what it answers.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.h"
#include "support/json.h"
#include "support/result.h"

namespace voxtrel::dispatch {

enum class RunMode { main, task, blocking };
enum class ArgType { string, boolean, number, count, string_list, optional_string };

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// One invocation, with arguments already checked against the command's table row: the
// getters below cannot fail for the keys and types of that row.
struct Call {
    std::string_view command;
    const Json& args;
    platform::Shell* app;  // the application handle; may be null in tests of plain commands

    std::string string(std::string_view key) const;
    bool boolean(std::string_view key) const;
    double number(std::string_view key) const;
    uint64_t count(std::string_view key) const;
    std::vector<std::string> strings(std::string_view key) const;
    std::optional<std::string> optional_string(std::string_view key) const;
};

using Answer = support::Result<Json>;
using Operation = Answer (*)(const Call&);

struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
    RunMode mode;
    Operation operation;
};

// The fixed table, in the order the page's surface lists it.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);  // exact, case-sensitive

// Checks `args` against `spec`; the error is the text the page receives.
support::Status check_arguments(const CommandSpec& spec, const Json& args);

using Responder = std::function<void(Answer)>;

// Handles one invocation. Returns false, without calling `respond`, for an unknown name: the
// shell then rejects the call with not_found_text(name). Main-mode commands answer before this
// returns; task and blocking ones answer later from a runtime thread.
bool dispatch(std::string_view name, Json args, platform::Shell* app, Responder respond);

std::string not_found_text(std::string_view name);  // "Command {} not found"

}  // namespace voxtrel::dispatch
