#pragma once
// Transcript cleanup: the entry every finished transcript passes through, the vocabulary casing
// primitives, the built-in cleanup rules and the record of which cleanup engine is active.
//
// Text is UTF-8 throughout. A word character is an ASCII letter or digit, or a non-ASCII
// character with the Unicode Alphabetic property or a Numeric type; everything else separates.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/poison_lock.h"
#include "support/result.h"

namespace voxtrel::formatting_engine {

// The value of ACTIVE_MODEL while the built-in rules are the active cleanup engine; any other
// value is the path of a language-model file.
inline constexpr std::string_view kBuiltinCleanupMarker = "apple-foundation-onboard";

// ---- The entry ------------------------------------------------------------------------------

// Applies the vocabulary casing (always) and, when `formatting_enabled`, the active cleanup
// engine. A blank `text` comes back unchanged. `language` is the transcription language of the
// recording's settings snapshot (a code such as "en", "pt-BR", or empty when not set).
// Never fails.
std::string format_text_if_enabled(std::string_view text, bool formatting_enabled, std::string_view formatting_prompt,
                                   const std::vector<std::string>& keywords, std::string_view language);

// Rewrites every spoken form of `term` (consecutive words whose letters and digits, lower-cased
// and joined, equal the term's) into the trimmed term as written.
std::string replace_term_robust(std::string_view text, std::string_view term);

// The vocabulary terms of the first prompt line that names the vocabulary, in order.
std::vector<std::string> extract_custom_vocabulary(std::string_view prompt);

// ---- The built-in rules ---------------------------------------------------------------------

// Rule-based cleanup. English filler words are dropped only when `language` is English or not
// set (see is_english_language). Logs one timing line; never fails.
std::string format_text(std::string_view text, std::string_view prompt, const std::vector<std::string>& keywords,
                        std::string_view language);

// True for an empty language code and for codes starting with "en" ("en", "en-US", "en_GB").
bool is_english_language(std::string_view language);

// Replaces every non-overlapping occurrence of `pattern` (never empty), comparing with only the
// ASCII letters folded to lower case.
std::string replace_ascii_case_insensitive(std::string_view text, std::string_view pattern,
                                           std::string_view replacement);

// Collapses runs of white space to one space, removes spaces before line feeds and before
// ! , . : ; ?, trims every line and the whole text; empty lines survive.
std::string normalize_spacing(std::string_view text);

// Trims, drops every trailing ".", trims again.
std::string trim_terminal_period(std::string_view text);

// True when `text` begins with ASCII digits, ".", and a space.
bool starts_with_numbered_marker(std::string_view text);

// True when the last character of `text` already ends a sentence: ". ! ? :" and the non-Latin
// sentence ends 。！？ । ॥ ؟ ۔ and "…". A text that ends otherwise gets a final period.
bool ends_with_sentence_end(std::string_view text);

// ---- The active cleanup engine --------------------------------------------------------------

using ActiveModel = support::PoisonLock<std::optional<std::string>>;

// Empty: nothing chosen yet or just unloaded; the marker; or a language-model path.
ActiveModel& active_model();

// True while a language-model load is running: from its server's start until it is ready,
// failed or stopped (written release, read acquire).
extern std::atomic<bool> LOAD_IN_FLIGHT;

// Locks ACTIVE_MODEL; a poisoned lock is taken over with one log line and its value kept.
ActiveModel::Guard lock_active_formatter();

// The marker makes the built-in rules active (after unloading any model); anything else is a
// language-model path.
support::Status load_formatting_model(std::string_view path);

// Stops the resident runtime and a load still waiting for its server, if any, logs "formatter:
// unloaded model" and empties ACTIVE_MODEL. Never waits for a load. Called on exit and when the
// active cleanup model is deleted.
void unload_model();

// A copy of ACTIVE_MODEL (path or marker).
std::optional<std::string> get_formatting_model_name();

// ---- Language-model path: the resident llama-server ----------------------------------------

// How long the server may take to answer its health check after its start (a second start
// included), the health check's
// own timeouts, and a cleanup request's. Tests shorten them.
struct FormatterLimits {
    std::chrono::milliseconds ready{120'000};
    std::chrono::milliseconds health_connect{500};
    std::chrono::milliseconds health_total{2'000};
    std::chrono::milliseconds request_connect{5'000};
    std::chrono::milliseconds request_total{120'000};
};
FormatterLimits formatter_limits();
void set_formatter_limits(FormatterLimits limits);

inline constexpr std::string_view kFormatterAlias = "voxtrel-formatter";

// Starts (or reuses) the resident server for the model file at `path`, with LOAD_IN_FLIGHT set
// while it waits for the server. Nothing is sent to a port another program listens on: the
// server is stopped and started once more on a new port, then the load fails. The runtime lock is held only to start the server and to
// install it: an unload meanwhile, or a newer load, stops this one ("The formatting model load
// was stopped").
support::Status load_model(std::string_view path);

// Cleans `text` with the resident server for `model_path`; an error text on any failure. Does
// not wait for a load the user started. A stranger found beside the server fails the request at
// once and restarts the server in the background; a request during that restart waits for it,
// within its own limit.
support::Result<std::string> format_with_llama(std::string_view model_path, std::string_view text,
                                               std::string_view prompt, const std::vector<std::string>& keywords);

// The user message of the cleanup request.
std::string build_llama_prompt(std::string_view text, std::string_view prompt,
                               const std::vector<std::string>& keywords);
// The compact JSON body of the cleanup request, keys in ascending order.
std::string llama_request_body(std::string_view user_prompt);
// Drops <think>...</think> blocks and an unfinished one at the end.
std::string strip_thinking_blocks(std::string_view text);
// Words plus half the kana, CJK ideographs and Hangul syllables.
size_t text_size_units(std::string_view text);
// The answer's size is within a third and three times (plus ten) of the transcript's.
bool is_plausible_reformat(std::string_view input, std::string_view output);
// Spacing, the keywords' casing and a final period when no sentence end is there.
std::string post_process_llama_text(std::string_view text, const std::vector<std::string>& keywords);

// The pid of the resident server, when one is held (tests).
std::optional<int> resident_server_pid();
// The model file a load is waiting for, if any.
std::optional<std::string> loading_model_path();

}  // namespace voxtrel::formatting_engine
