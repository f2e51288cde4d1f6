// The whisper commands that answer from the resident-model state (load_whisper_model, which
// needs the models folder, is served by model_manager/whisper_load_command.cpp).
#include "whisper_engine/commands.h"
#include "whisper_engine/whisper_engine.h"

namespace voxtrel::whisper_engine {

dispatch::Answer is_whisper_loaded_command(const dispatch::Call&) { return Json(is_loaded()); }

dispatch::Answer get_whisper_model_name_command(const dispatch::Call&) {
    auto name = get_whisper_model_name();
    if (!name) return Json(nullptr);
    return Json(*name);
}

dispatch::Answer unload_whisper_model_command(const dispatch::Call&) {
    unload_model();
    return Json(nullptr);
}

}  // namespace voxtrel::whisper_engine
