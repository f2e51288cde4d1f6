#pragma once
// The page command that types text into the focused application; main's command table names them.
#include "dispatch/dispatch.h"

namespace voxtrel::text_injection {
dispatch::Answer inject_text_command(const dispatch::Call& call);
}  // namespace voxtrel::text_injection
