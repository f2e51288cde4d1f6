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

// Who asked: the user (a model's "Use"), or the page on its own, restoring the stored choice.
enum class Selection { user, automatic };

// `app` receives "model-changed" / "formatting-model-changed"; null sends nothing (tests).
// Speech engines that load in this process note the model in LOADING_MODEL_FILE for the time of
// the load: a library that ends the process there leaves the note behind. The note keeps every
// model whose load a run did not survive until that model loads, or is deleted. The first
// automatic selection of a noted model after a start that found it is refused with
// kInterruptedLoadCode; the user's own selection loads it again. Until it has loaded in this run,
// the loads that nobody chose (the recorded model brought back after a failed selection, the
// fallback after deleting the active model) skip it with the same refusal, which they log.
support::Status select_model(std::string_view id, platform::Shell* app, Selection who = Selection::user);

// At start, before the page can select: takes in the note that the loads left behind (one id a
// line; older versions wrote a single bare id).
void remember_interrupted_load();
inline constexpr std::string_view kInterruptedLoadCode = "model_load_interrupted";
support::Status delete_model(std::string_view id, platform::Shell* app);
support::Status select_formatting_model(std::string_view id, platform::Shell* app);
support::Status delete_formatting_model(std::string_view id);
support::Status activate_apple_formatting(platform::Shell* app);

// Entries of the models folder that belong to the model with `file_name` besides its artifact:
// the name followed by "_" or "." and more (caches, download temporaries).
bool is_cache_artifact_name(std::string_view entry_name, std::string_view file_name);

}  // namespace voxtrel::model_manager
