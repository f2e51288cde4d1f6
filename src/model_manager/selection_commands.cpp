// Commands that select and delete speech and cleanup models.
#include <filesystem>
#include <system_error>

#include "formatting_engine/formatting_engine.h"
#include "model_manager/commands.h"
#include "model_manager/models_folder.h"
#include "model_manager/selection.h"

namespace voxtrel::model_manager {

// An absent or false "automatic" makes a user selection, which loads even a model noted as
// interrupted; true makes it the page's own restore, which select_model refuses once for such a
// model.
dispatch::Answer select_model_command(const dispatch::Call& call) {
    return dispatch::answer_of(select_model(
        call.string("id"), call.app, call.optional_boolean("automatic") ? Selection::automatic : Selection::user));
}

dispatch::Answer delete_model_command(const dispatch::Call& call) {
    return dispatch::answer_of(delete_model(call.string("id"), call.app));
}

dispatch::Answer select_formatting_model_command(const dispatch::Call& call) {
    return dispatch::answer_of(select_formatting_model(call.string("id"), call.app));
}

dispatch::Answer delete_formatting_model_command(const dispatch::Call& call) {
    return dispatch::answer_of(delete_formatting_model(call.string("id")));
}

dispatch::Answer activate_apple_formatting_command(const dispatch::Call& call) {
    return dispatch::answer_of(activate_apple_formatting(call.app));
}

// The page may name any path; only files of the models folder start a server (the file itself
// may be a link to elsewhere, its folder may not).
dispatch::Answer load_formatting_model_command(const dispatch::Call& call) {
    namespace fs = std::filesystem;
    const std::string path = call.string("path");
    // The built-in cleanup marker names no file, so it skips every folder check below and goes
    // straight to the engine.
    if (path != formatting_engine::kBuiltinCleanupMarker) {
        std::error_code ec;
        (void)fs::status(fs::path(path), ec);
        // A path that cannot be stat'ed, a missing one included, is refused here before its folder
        // is compared.
        if (ec) return support::err("Formatting model not found: " + path);
        auto models = models_dir();
        // Only the parent folder is resolved, made absolute and then weakly canonical, so dots and
        // links in the folder part are followed while a file that is itself a link elsewhere still
        // passes; with models folder /m, "/m/./x.gguf" has folder "/m" and is accepted.
        const fs::path folder = fs::weakly_canonical(fs::absolute(fs::path(path)).parent_path(), ec);
        std::error_code models_ec;
        const fs::path models_folder = models ? fs::weakly_canonical(*models, models_ec) : fs::path();
        // A models folder that cannot be found, or a failure resolving either side, refuses the
        // path just as a different folder does.
        if (!models || ec || models_ec || folder != models_folder)
            return support::err("Formatting model must be a file in the models folder: " + path);
    }
    return dispatch::answer_of(formatting_engine::load_formatting_model(path));
}

}  // namespace voxtrel::model_manager
