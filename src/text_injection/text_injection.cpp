#include "text_injection/text_injection.h"

#include <optional>
#include <vector>

#include "platform/key_tap/key_tap.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/synthetic_keys/synthetic_keys.h"
#include "support/log.h"
#include "support/poison_lock.h"

namespace voxtrel::text_injection {
namespace {

using platform::SyntheticKey;
using std::chrono::milliseconds;

// Guards no data: it keeps two injections from interleaving their save, paste and restore.
support::PoisonLock<bool> INJECT_LOCK;

// The main thread keeps its event loop running during the waits (it serves the clipboard), so
// a second paste could start on it from inside the first one; the lock cannot stop that.
thread_local bool t_injecting = false;

constexpr milliseconds kKeyGap{10};
constexpr milliseconds kRestoreDelay{500};
constexpr milliseconds kModifierReleaseWait{500};

support::Status send_paste_chord(platform::Pasteboard& board) {
    board.wait(kKeyGap);
    auto& keys = platform::synthetic_keys();
    if (!keys.open()) return support::err("Failed to create event source");
    // The user's own keys while we wait are theirs: the bracket opens only afterwards.
    (void)keys.wait_for_modifier_release(kModifierReleaseWait, [&](milliseconds d) { board.wait(d); });
    support::Status result;
    {
        // The hotkey's key tap must not take our keys for the user's: the bracket lasts until
        // the source has delivered everything (close), so no release of ours can end a
        // recording and no key of ours can start one or paste the last transcript.
        platform::SyntheticKeysScope scope;
        int released = keys.release_held_modifiers();
        if (released > 0)
            support::log_line("text_injection: released " + std::to_string(released) +
                              " held modifier key(s) before the paste");
        if (!keys.send(SyntheticKey::control, true)) {
            result = support::err("Failed to create cmd down event");
        } else {
            board.wait(kKeyGap);
            if (!keys.send(SyntheticKey::v, true)) {
                result = support::err("Failed to create v down event");
            } else {
                board.wait(kKeyGap);
                if (!keys.send(SyntheticKey::v, false)) {
                    result = support::err("Failed to create v up event");
                } else {
                    board.wait(kKeyGap);
                    if (!keys.send(SyntheticKey::control, false))
                        result = support::err("Failed to create cmd up event");
                }
            }
        }
        keys.close();
    }
    return result;
}

}  // namespace

support::Status copy_text_to_clipboard(const std::string& text) {
    if (platform::pasteboard().set_text(text) == 0) return support::err("Failed to copy text to clipboard");
    support::log_line("text_injection: copied last transcription to clipboard");
    return {};
}

support::Status inject_text(const std::string& text) {
    if (t_injecting) {
        support::log_line("text_injection: a paste is already running on this thread; not pasting again");
        return support::err("Another paste is still in progress");
    }
    auto guard = INJECT_LOCK.lock_silently();
    t_injecting = true;
    struct Reset {
        ~Reset() { t_injecting = false; }
    } reset;

    auto& board = platform::pasteboard();

    platform::ClipboardSnapshot snapshot = board.snapshot();
    std::optional<std::vector<platform::SavedPasteboardItem>> saved;
    size_t saved_types = 0;
    if (!snapshot.items.empty()) {
        saved = snapshot.items;
        for (const auto& item : snapshot.items) saved_types += item.pairs.size();
    } else if (snapshot.item_count > 0) {
        support::log_line("text_injection: clipboard had " + std::to_string(snapshot.item_count) +
                          " item(s) but no readable data (promised or lazily-provided types); it cannot be restored");
    }
    support::log_line("text_injection: saved clipboard (" + std::to_string(saved ? saved->size() : 0) + " items, " +
                      std::to_string(saved_types) + " types)");

    support::Status result;
    uint64_t our_copy = board.set_text(text);
    if (!our_copy) result = support::err("Failed to copy text to clipboard");
    else result = send_paste_chord(board);

    board.wait(kRestoreDelay);

    // Whatever was copied while we waited is the user's newer clipboard: keep it.
    if (!our_copy) {
        // Nothing of ours is on the clipboard: it still holds what it held.
    } else if (!board.still_holds(our_copy)) {
        support::log_line("text_injection: clipboard changed during the paste; keeping the new contents");
    } else if (!saved) {
        board.clear();
        support::log_line("text_injection: nothing to restore, cleared injected text");
    } else {
        board.write(*saved);
        support::log_line("text_injection: clipboard restored (all types)");
    }
    return result;
}

}  // namespace voxtrel::text_injection
