#pragma once
// How a page command runs: its row (name, arguments, run mode, operation), the checked call an
// operation reads, and the run on the main thread, as an async task or as a blocking-pool job.
// Each module declares its operations in its own header; main assembles the table of rows.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace voxtrel::platform {
class Shell;
}  // namespace voxtrel::platform

namespace voxtrel::dispatch {

enum class RunMode { main, task, blocking };
enum class ArgType { string, boolean, number, count, string_list, optional_string, optional_boolean };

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
    bool optional_boolean(std::string_view key) const;  // false when absent or null
};

using Answer = support::Result<Json>;
// A finished operation that returns nothing: null for the page, or the failure's text.
inline Answer answer_of(const support::Status& status) {
    if (!status) return support::err(status.error());
    return Json(nullptr);
}
using Operation = Answer (*)(const Call&);

struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
    RunMode mode;
    Operation operation;
};

// Checks `args` against `spec`; the error is the text the page receives.
support::Status check_arguments(const CommandSpec& spec, const Json& args);

using Responder = std::function<void(Answer)>;

// Runs one invocation of `row`, which must outlive its answer (the table's rows live as long as
// the process). Main-mode commands answer before this returns; task and blocking ones answer
// later from a runtime thread.
void run(const CommandSpec& spec, Json args, platform::Shell* app, Responder respond);

std::string not_found_text(std::string_view name);  // "Command {} not found"

}  // namespace voxtrel::dispatch
