#pragma once
// The page commands of the resident cleanup model; main's command table names them.
#include "dispatch/dispatch.h"

namespace voxtrel::formatting_engine {
dispatch::Answer is_formatting_loaded_command(const dispatch::Call& call);
dispatch::Answer get_formatting_model_name_command(const dispatch::Call& call);
dispatch::Answer unload_formatting_model_command(const dispatch::Call& call);
}  // namespace voxtrel::formatting_engine
