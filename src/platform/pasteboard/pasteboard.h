#pragma once
// The system clipboard (X11 CLIPBOARD) as the paste needs it: a full snapshot of what it holds,
// setting a text, writing a snapshot back, clearing. gtk_pasteboard.cpp is the GTK implementation;
// FakePasteboard (fake_pasteboard.h) is the scriptable one for tests.
//
// On X11 the clipboard's contents live in the process that owns the selection, so whatever we set
// or write back is served by this process for as long as it runs (or until someone else copies).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace voxtrel::platform {

// One representation of the clipboard's contents (one X11 target).
struct ClipboardEntry {
    std::string type_name;  // the target's name ("UTF8_STRING", "image/png", ...)
    std::string bytes;      // the data, byte for byte
    std::string data_type;  // the type the owner answered with (usually type_name)
    int format = 8;         // X11 property format: 8, 16 or 32
};

// One item of the clipboard; X11 has at most one.
struct SavedPasteboardItem {
    std::vector<ClipboardEntry> pairs;
};

struct ClipboardSnapshot {
    size_t item_count = 0;                   // items the clipboard had, readable or not
    std::vector<SavedPasteboardItem> items;  // only items with at least one readable entry
};

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Every readable target and its bytes (meta targets such as TARGETS are left out).
    virtual ClipboardSnapshot snapshot() = 0;
    // Replaces the contents with `text`. Answers a token naming this copy, 0 when the clipboard
    // refused it.
    virtual uint64_t set_text(const std::string& text) = 0;
    // True while the contents are still those of the set_text that answered `token`: nobody
    // copied since, and this process did not set, write or clear anything since.
    virtual bool still_holds(uint64_t token) = 0;
    // Replaces the contents with `items` (served by this process from then on).
    virtual void write(const std::vector<SavedPasteboardItem>& items) = 0;
    // Leaves the clipboard empty.
    virtual void clear() = 0;
    // Sleeps `duration`. On the GUI main thread it keeps the event loop running meanwhile, so
    // that the application pasting from us is served.
    virtual void wait(std::chrono::milliseconds duration) = 0;
};

// The process-wide clipboard: the GTK one unless a test installed another (nullptr restores it).
// The GTK one needs gtk_init to have run; its calls may come from any thread.
Pasteboard& pasteboard();
void set_pasteboard(std::shared_ptr<Pasteboard> replacement);

// The Linux implementation: the GTK clipboard of the default display.
std::shared_ptr<Pasteboard> make_gtk_pasteboard();

}  // namespace voxtrel::platform
