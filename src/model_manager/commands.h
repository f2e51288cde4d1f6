/*
 * Every command here takes a dispatch::Call and returns a dispatch::Answer. Speech and cleanup
 * models each get list, get-active, select, delete and download commands. Cleanup adds an activate
 * for the built-in entry and a load, and cancellation has a single command.
 */
#pragma once
// The page commands of the model lists, downloads and selection; main's command table names them.
#include "dispatch/dispatch.h"

namespace voxtrel::model_manager {
dispatch::Answer list_models_command(const dispatch::Call& call);
dispatch::Answer list_formatting_models_command(const dispatch::Call& call);
dispatch::Answer get_active_model_command(const dispatch::Call& call);
dispatch::Answer get_active_formatting_model_command(const dispatch::Call& call);
dispatch::Answer select_model_command(const dispatch::Call& call);
dispatch::Answer delete_model_command(const dispatch::Call& call);
dispatch::Answer select_formatting_model_command(const dispatch::Call& call);
dispatch::Answer delete_formatting_model_command(const dispatch::Call& call);
dispatch::Answer activate_apple_formatting_command(const dispatch::Call& call);
dispatch::Answer load_formatting_model_command(const dispatch::Call& call);
dispatch::Answer download_model_command(const dispatch::Call& call);
dispatch::Answer download_formatting_model_command(const dispatch::Call& call);
dispatch::Answer cancel_model_download_command(const dispatch::Call& call);
}  // namespace voxtrel::model_manager
