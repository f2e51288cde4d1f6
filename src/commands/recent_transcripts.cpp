/*
 * Keeps the last three transcripts in a locked list, newest first, and passes the whole list to a
 * listener after each store. A store trims its text, drops it when blank, skips it when it equals
 * the newest entry, and cuts the list to three. Reads by index return the trimmed entry or a "No
 * transcription has been captured yet" error. The copy and paste commands pass that entry to the
 * clipboard or to text injection.
 */
#include "commands/commands.h"

#include <mutex>

#include "support/poison_lock.h"
#include "support/unicode.h"
#include "text_injection/text_injection.h"

namespace voxtrel::commands {

namespace {

constexpr size_t kRecentCount = 3;

// Newest first; each entry trimmed and non-empty; no two neighbours equal.
support::PoisonLock<std::vector<std::string>> RECENT_TRANSCRIPTIONS;

std::mutex LISTENER_LOCK;
std::function<void(const std::vector<std::string>&)> RECENT_LISTENER;

// The listener is copied out under its own lock and called after that lock is released, so a
// listener that replaces itself does not deadlock on LISTENER_LOCK.
void tell_recent(const std::vector<std::string>& items) {
    std::function<void(const std::vector<std::string>&)> listener;
    {
        std::lock_guard<std::mutex> l(LISTENER_LOCK);
        listener = RECENT_LISTENER;
    }
    if (listener) listener(items);
}

}  // namespace

void set_recent_transcripts_listener(std::function<void(const std::vector<std::string>&)> listener) {
    std::lock_guard<std::mutex> l(LISTENER_LOCK);
    RECENT_LISTENER = std::move(listener);
}

void set_last_transcription_internal(std::string text) {
    std::string trimmed(support::trim(text));
    if (trimmed.empty()) return;
    bool poisoned = false;
    auto list = RECENT_TRANSCRIPTIONS.lock(&poisoned);
    if (poisoned) {
        // The list may be half-changed: leave it, but still show the newest text.
        tell_recent({trimmed});
        return;
    }
    // Storing "a" then "a" keeps one entry, while "a", "b", "a" keeps all three; the listener is
    // told either way.
    if (list->empty() || list->front() != trimmed) {
        list->insert(list->begin(), std::move(trimmed));
        // A fourth distinct store drops the oldest entry.
        if (list->size() > kRecentCount) list->resize(kRecentCount);
    }
    // Refreshed under the lock, so the menu shows the stores in the order they happened.
    tell_recent(*list);
}

support::Result<std::string> get_recent_transcription(size_t index) {
    bool poisoned = false;
    auto list = RECENT_TRANSCRIPTIONS.lock(&poisoned);
    if (poisoned) return support::err("Recent transcription lock poisoned");
    if (index < list->size()) {
        std::string entry(support::trim((*list)[index]));
        if (!entry.empty()) return entry;
    }
    return support::err("No transcription has been captured yet");
}

support::Status paste_last_transcription() {
    auto last = get_recent_transcription(0);
    if (!last) return support::err(last.error());
    return text_injection::inject_text(*last);
}

namespace {

dispatch::Answer copy_recent(size_t index) {
    auto text = get_recent_transcription(index);
    if (!text) return support::err(text.error());
    return dispatch::answer_of(text_injection::copy_text_to_clipboard(text.value()));
}

}  // namespace

dispatch::Answer set_last_transcription_command(const dispatch::Call& call) {
    set_last_transcription_internal(call.string("text"));
    return Json(nullptr);
}

dispatch::Answer copy_last_transcription_command(const dispatch::Call&) { return copy_recent(0); }

dispatch::Answer copy_recent_transcription_command(const dispatch::Call& call) {
    uint64_t index = call.count("index");
    // Indexes of 3 or more are refused before the lock is taken, with the same message as a
    // missing entry.
    if (index >= kRecentCount) return support::err("No transcription has been captured yet");
    return copy_recent(static_cast<size_t>(index));
}

dispatch::Answer paste_last_transcription_command(const dispatch::Call&) {
    return dispatch::answer_of(paste_last_transcription());
}

}  // namespace voxtrel::commands
