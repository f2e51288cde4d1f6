// The whisper engine's load command. It is served here because only model files in the models
// folder may be loaded, and the engine itself knows nothing of that folder.
#include <system_error>

#include "model_manager/commands.h"
#include "model_manager/models_folder.h"
#include "whisper_engine/whisper_engine.h"

namespace voxtrel::model_manager {
namespace {

namespace fs = std::filesystem;

// The page may name any path; only model files in the models folder are ours to load. The
// file itself may be a link (a model kept elsewhere), its folder must be the models folder.
support::Status in_models_folder(const fs::path& path) {
    const auto refuse = [&] {
        return support::err("Whisper model must be a file in the models folder: " + whisper_engine::debug_path(path));
    };
    auto models = models_dir();
    if (!models) return refuse();
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return refuse();
    const fs::path name = absolute.filename();
    if (name.empty() || name == "." || name == "..") return refuse();
    const fs::path folder = fs::canonical(absolute.parent_path(), ec);
    if (ec) return refuse();
    const fs::path expected = fs::canonical(*models, ec);
    if (ec || folder != expected) return refuse();
    return {};
}

}  // namespace
}  // namespace voxtrel::model_manager

namespace voxtrel::whisper_engine {

dispatch::Answer load_whisper_model_command(const dispatch::Call& call) {
    return dispatch::answer_of(
        load_model_checked(std::filesystem::path(call.string("path")), model_manager::in_models_folder));
}

}  // namespace voxtrel::whisper_engine
