// The page's commands about the active cleanup engine.
#include "formatting_engine/formatting_engine.h"
#include "formatting_engine/commands.h"

namespace voxtrel::formatting_engine {

dispatch::Answer is_formatting_loaded_command(const dispatch::Call&) {
    // Any value, the built-in marker or a model path, counts as loaded.
    return Json(lock_active_formatter()->has_value());
}

dispatch::Answer get_formatting_model_name_command(const dispatch::Call&) {
    std::optional<std::string> name = get_formatting_model_name();
    // Null when nothing is active; otherwise the marker or the model path.
    return name ? Json(*name) : Json(nullptr);
}

dispatch::Answer unload_formatting_model_command(const dispatch::Call&) {
    // Answers null whether or not a model was loaded.
    unload_model();
    return Json(nullptr);
}

}  // namespace voxtrel::formatting_engine
