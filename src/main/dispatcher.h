#pragma once
// The page's fixed command table: every module's operations, named, with their arguments and
// run modes. Only main assembles it, since only main sees every module.
#include <string_view>
#include <vector>

#include "dispatch/dispatch.h"

namespace voxtrel::dispatch {

// The fixed table, in the order the page's surface lists it.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);  // exact, case-sensitive

// Handles one invocation. Returns false, without calling `respond`, for an unknown name: the
// shell then rejects the call with not_found_text(name). Main-mode commands answer before this
// returns; task and blocking ones answer later from a runtime thread.
bool dispatch(std::string_view name, Json args, platform::Shell* app, Responder respond);

}  // namespace voxtrel::dispatch
