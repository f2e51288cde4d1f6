// The formatting entry: every finished transcript passes through here before it is stored,
// emitted and typed.
#include "formatting_engine/formatting_engine.h"
#include "formatting_engine/term_caser.h"
#include "formatting_engine/text_util.h"
#include "support/log.h"
#include "support/unicode.h"

namespace voxtrel::formatting_engine {

std::string format_text_if_enabled(std::string_view text, bool formatting_enabled, std::string_view formatting_prompt,
                                   const std::vector<std::string>& keywords, std::string_view language) {
    if (support::trim(text).empty()) return std::string(text);

    detail::TermCaser caser(text);
    for (const std::string& keyword : keywords) caser.apply(keyword);
    for (const std::string& term : extract_custom_vocabulary(formatting_prompt)) caser.apply(term);
    std::string cased = caser.text();
    if (!formatting_enabled) return cased;

    // The first transcript cleaned before any engine was chosen makes the built-in rules active;
    // a language-model load in progress elsewhere is left to finish instead.
    bool none_active = !lock_active_formatter()->has_value();
    if (none_active && !LOAD_IN_FLIGHT.load(std::memory_order_acquire)) {
        (void)load_formatting_model(kBuiltinCleanupMarker);
    }
    std::optional<std::string> active = *lock_active_formatter();

    if (!active) {
        if (LOAD_IN_FLIGHT.load(std::memory_order_acquire)) {
            support::log_line("formatter: model still loading; leaving this transcript unformatted");
        } else {
            support::log_line("formatting_engine: cleanup skipped, formatter not loaded");
        }
        return cased;
    }

    // Both engines get the transcript as received: each applies the vocabulary itself.
    std::string result;
    if (*active == kBuiltinCleanupMarker) {
        result = format_text(text, formatting_prompt, keywords, language);
    } else {
        auto formatted = format_with_llama(*active, text, formatting_prompt, keywords);
        if (formatted) {
            result = std::move(formatted.value());
        } else {
            support::log_line("formatting_engine: Qwen formatter failed, falling back to built-in cleanup: " +
                              formatted.error());
            result = format_text(text, formatting_prompt, keywords, language);
        }
    }
    support::log_line("formatting_engine: cleanup OK (" + std::to_string(support::char_length(text)) + " chars -> " +
                      std::to_string(support::char_length(result)) + " chars)");
    return result;
}

}  // namespace voxtrel::formatting_engine
