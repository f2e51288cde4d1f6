#pragma once
// Clipboard for tests: holds its contents in memory and records every call in order.
#include <functional>
#include <mutex>
#include <optional>

#include "platform/pasteboard/pasteboard.h"

namespace voxtrel::platform {

class FakePasteboard : public Pasteboard {
public:
    ClipboardSnapshot snapshot() override;
    uint64_t set_text(const std::string& text) override;
    bool still_holds(uint64_t token) override;
    void write(const std::vector<SavedPasteboardItem>& items) override;
    void clear() override;
    void wait(std::chrono::milliseconds duration) override;  // records, runs on_wait, no sleep

    // Test side. Another application copying: replaces the contents, ours no more.
    void external_copy(std::vector<SavedPasteboardItem> items);
    std::vector<SavedPasteboardItem> contents();
    std::vector<std::string> calls();  // "snapshot", "set_text:<text>", "write", "clear", "wait:<ms>"

    bool refuse_set = false;      // set_text answers false
    size_t unreadable_items = 0;  // items present but with nothing readable (promised data)
    std::function<void(std::chrono::milliseconds)> on_wait;

private:
    std::mutex mutex_;
    std::vector<SavedPasteboardItem> contents_;
    uint64_t generation_ = 0;  // of the current contents
    uint64_t ours_ = 0;        // generation of our last set_text still on the clipboard, else 0
    std::vector<std::string> calls_;
};

}  // namespace voxtrel::platform
