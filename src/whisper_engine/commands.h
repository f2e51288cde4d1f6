#pragma once
// The page commands of the resident Whisper model; main's command table names them.
#include "dispatch/dispatch.h"

namespace voxtrel::whisper_engine {
dispatch::Answer is_whisper_loaded_command(const dispatch::Call& call);
dispatch::Answer get_whisper_model_name_command(const dispatch::Call& call);
dispatch::Answer load_whisper_model_command(const dispatch::Call& call);
dispatch::Answer unload_whisper_model_command(const dispatch::Call& call);
}  // namespace voxtrel::whisper_engine
