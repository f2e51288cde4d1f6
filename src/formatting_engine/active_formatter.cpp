// Which cleanup engine is active: nothing yet, the built-in rules, or a language-model file.
#include "formatting_engine/formatting_engine.h"
#include "support/log.h"

namespace voxtrel::formatting_engine {

std::atomic<bool> LOAD_IN_FLIGHT{false};

ActiveModel& active_model() {
    static ActiveModel model;
    return model;
}

ActiveModel::Guard lock_active_formatter() { return active_model().lock_recovering("formatter: ACTIVE_MODEL"); }

support::Status load_formatting_model(std::string_view path) {
    if (path == kBuiltinCleanupMarker) {
        unload_model();
        *lock_active_formatter() = std::string(kBuiltinCleanupMarker);
        return {};
    }
    return load_model(path);
}

std::optional<std::string> get_formatting_model_name() { return *lock_active_formatter(); }

}  // namespace voxtrel::formatting_engine
