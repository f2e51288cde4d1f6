// The download commands: long work, run in their own tasks.
#include "model_manager/commands.h"
#include "model_manager/download.h"

namespace voxtrel::model_manager {

dispatch::Answer download_model_command(const dispatch::Call& call) {
    return dispatch::answer_of(download_model(call.app, call.string("id")));
}

dispatch::Answer download_formatting_model_command(const dispatch::Call& call) {
    return dispatch::answer_of(download_formatting_model(call.app, call.string("id")));
}

dispatch::Answer cancel_model_download_command(const dispatch::Call& call) {
    cancel_model_download(call.string("id"));
    return Json(nullptr);
}

}  // namespace voxtrel::model_manager
