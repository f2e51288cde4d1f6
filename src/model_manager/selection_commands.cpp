// Commands that select and delete speech and cleanup models.
#include "main/operations.h"
#include "model_manager/selection.h"

namespace voxtrel::model_manager {
namespace {

dispatch::Answer answer(const support::Status& status) {
    if (!status) return support::err(status.error());
    return Json(nullptr);
}

}  // namespace

dispatch::Answer select_model_command(const dispatch::Call& call) { return answer(select_model(call.string("id"), call.app)); }
dispatch::Answer delete_model_command(const dispatch::Call& call) { return answer(delete_model(call.string("id"), call.app)); }

dispatch::Answer select_formatting_model_command(const dispatch::Call& call) {
    return answer(select_formatting_model(call.string("id"), call.app));
}

dispatch::Answer delete_formatting_model_command(const dispatch::Call& call) {
    return answer(delete_formatting_model(call.string("id")));
}

dispatch::Answer activate_apple_formatting_command(const dispatch::Call& call) {
    return answer(activate_apple_formatting(call.app));
}

}  // namespace voxtrel::model_manager
