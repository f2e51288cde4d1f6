#include "commands/commands.h"
#include "main/operations.h"
#include "main/tray.h"
#include "support/poison_lock.h"
#include "support/unicode.h"
#include "text_injection/text_injection.h"

namespace voxtrel::commands {

namespace {

constexpr size_t kRecentCount = 3;

// Newest first; each entry trimmed and non-empty; no two neighbours equal.
support::PoisonLock<std::vector<std::string>> RECENT_TRANSCRIPTIONS;

}  // namespace

void set_last_transcription_internal(std::string text) {
    std::string trimmed(support::trim(text));
    if (trimmed.empty()) return;
    bool poisoned = false;
    auto list = RECENT_TRANSCRIPTIONS.lock(&poisoned);
    if (poisoned) {
        // The list may be half-changed: leave it, but still show the newest text.
        update_tray_recent_transcripts({trimmed});
        return;
    }
    if (list->empty() || list->front() != trimmed) {
        list->insert(list->begin(), std::move(trimmed));
        if (list->size() > kRecentCount) list->resize(kRecentCount);
    }
    // Refreshed under the lock, so the menu shows the stores in the order they happened.
    update_tray_recent_transcripts(*list);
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

namespace {

dispatch::Answer copy_recent(size_t index) {
    auto text = get_recent_transcription(index);
    if (!text) return support::err(text.error());
    auto copied = text_injection::copy_text_to_clipboard(text.value());
    if (!copied) return support::err(copied.error());
    return Json(nullptr);
}

}  // namespace

dispatch::Answer set_last_transcription_command(const dispatch::Call& call) {
    set_last_transcription_internal(call.string("text"));
    return Json(nullptr);
}

dispatch::Answer copy_last_transcription_command(const dispatch::Call&) { return copy_recent(0); }

dispatch::Answer copy_recent_transcription_command(const dispatch::Call& call) {
    uint64_t index = call.count("index");
    if (index >= kRecentCount) return support::err("No transcription has been captured yet");
    return copy_recent(static_cast<size_t>(index));
}

}  // namespace voxtrel::commands
