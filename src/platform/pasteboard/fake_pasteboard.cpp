/*
 * Keeps the clipboard in memory and logs each Pasteboard call in calls_. A generation counter
 * rises with every change of contents. ours_ remembers the generation our own set_text produced,
 * so still_holds turns false once write, clear or external_copy replaces it. All state sits under
 * one mutex.
 */
#include "platform/pasteboard/fake_pasteboard.h"

namespace voxtrel::platform {

ClipboardSnapshot FakePasteboard::snapshot() {
    std::lock_guard<std::mutex> l(mutex_);
    calls_.push_back("snapshot");
    ClipboardSnapshot s;
    s.items = contents_;
    // Unreadable items count toward item_count but add nothing to items: one text item plus two
    // unreadable gives item_count 3 with one item.
    s.item_count = contents_.size() + unreadable_items;
    return s;
}

uint64_t FakePasteboard::set_text(const std::string& text) {
    std::lock_guard<std::mutex> l(mutex_);
    calls_.push_back("set_text:" + text);
    // A refusal returns 0, which still_holds never accepts, and leaves the contents unchanged.
    if (refuse_set) return 0;
    contents_ = {SavedPasteboardItem{{ClipboardEntry{"UTF8_STRING", text, "UTF8_STRING", 8}}}};
    unreadable_items = 0;
    // Generations start at 1, so 0 stays free to mean no ownership.
    ours_ = ++generation_;
    return ours_;
}

bool FakePasteboard::still_holds(uint64_t token) {
    std::lock_guard<std::mutex> l(mutex_);
    return token != 0 && ours_ == token;
}

void FakePasteboard::write(const std::vector<SavedPasteboardItem>& items) {
    std::lock_guard<std::mutex> l(mutex_);
    calls_.push_back("write");
    contents_ = items;
    unreadable_items = 0;
    ++generation_;
    // Contents restored by write are not ours; only set_text yields a token.
    ours_ = 0;
}

void FakePasteboard::clear() {
    std::lock_guard<std::mutex> l(mutex_);
    calls_.push_back("clear");
    contents_.clear();
    unreadable_items = 0;
    ++generation_;
    ours_ = 0;
}

void FakePasteboard::wait(std::chrono::milliseconds duration) {
    std::function<void(std::chrono::milliseconds)> hook;
    {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back("wait:" + std::to_string(duration.count()));
        hook = on_wait;
    }
    // The hook runs outside the lock so it may call external_copy or other methods without
    // deadlock.
    if (hook) hook(duration);
}

void FakePasteboard::external_copy(std::vector<SavedPasteboardItem> items) {
    std::lock_guard<std::mutex> l(mutex_);
    contents_ = std::move(items);
    unreadable_items = 0;
    ++generation_;
    ours_ = 0;
}

std::vector<SavedPasteboardItem> FakePasteboard::contents() {
    std::lock_guard<std::mutex> l(mutex_);
    return contents_;
}

std::vector<std::string> FakePasteboard::calls() {
    std::lock_guard<std::mutex> l(mutex_);
    return calls_;
}

}  // namespace voxtrel::platform
