// Commands that read the catalogues and the persisted choices.
#include "model_manager/commands.h"
#include "model_manager/catalogue.h"
#include "model_manager/models_folder.h"

namespace voxtrel::model_manager {

// Each command ignores its call's arguments and answers from the disk as it is now: the lists
// through to_json, the active ids as a plain Json string.
dispatch::Answer list_models_command(const dispatch::Call&) { return to_json(list_models()); }

dispatch::Answer list_formatting_models_command(const dispatch::Call&) { return to_json(list_formatting_models()); }

// May rewrite active_model.txt, since get_active_model_id corrects it when the stored model is
// absent.
dispatch::Answer get_active_model_command(const dispatch::Call&) { return Json(get_active_model_id()); }

dispatch::Answer get_active_formatting_model_command(const dispatch::Call&) {
    return Json(get_active_formatting_model_id());
}

}  // namespace voxtrel::model_manager
