#pragma once
// Selecting and deleting speech models (one speech engine resident at a time) and cleanup
// models. Speech selection and deletion are serialised by SELECT_GATE.
#include <string_view>

#include "model_manager/catalogue.h"
#include "platform/shell/shell.h"
#include "support/result.h"

namespace voxtrel::model_manager {

// Loads the entry's engine and releases the other speech engines; writes nothing, sends nothing.
support::Status load_engine_for(const ModelInfo& entry);

// `app` receives "model-changed" / "formatting-model-changed"; null sends nothing (tests).
support::Status select_model(std::string_view id, platform::Shell* app);
support::Status delete_model(std::string_view id, platform::Shell* app);
support::Status select_formatting_model(std::string_view id, platform::Shell* app);
support::Status delete_formatting_model(std::string_view id);
support::Status activate_apple_formatting(platform::Shell* app);

// Entries of the models folder that belong to the model with `file_name` besides its artifact:
// the name followed by "_" or "." and more (caches, download temporaries).
bool is_cache_artifact_name(std::string_view entry_name, std::string_view file_name);

}  // namespace voxtrel::model_manager
