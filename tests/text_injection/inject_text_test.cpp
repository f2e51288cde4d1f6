/*
 * Tests inject_text and copy_text_to_clipboard against a fake pasteboard and fake synthetic keys
 * that are installed fresh for each test. The expected flow is: snapshot the clipboard, set the
 * text, send the paste chord with short waits, wait 500 ms, then write the saved contents back or
 * clear the clipboard. The fixture records every fake wait in one timeline, together with how many
 * key events came before it, so tests can check how waits and keys interleave. The cases cover
 * failing key events, a refused clipboard, held modifiers, concurrent and nested injections, and
 * copies made during the wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/key_tap/key_tap.h"
#include "platform/pasteboard/fake_pasteboard.h"
#include "platform/synthetic_keys/fake_synthetic_keys.h"
#include "test_support/temp_dir.h"
#include "text_injection/text_injection.h"

namespace voxtrel::text_injection {
namespace {

using platform::ClipboardEntry;
using platform::SavedPasteboardItem;
using Strings = std::vector<std::string>;

// One clipboard item offering two types. The explicit length 10 keeps the embedded NUL byte, which
// the plain char* constructor would cut off.
SavedPasteboardItem text_and_image() {
    return SavedPasteboardItem{
        {ClipboardEntry{"UTF8_STRING", "user text", "UTF8_STRING", 8},
         ClipboardEntry{"image/png", std::string("\x89PNG\r\n\x1a\n\0\x01", 10), "image/png", 8}}};
}

// Compares item by item and entry by entry, in order, on all four fields; the same entries in a
// different order count as different.
bool same(const std::vector<SavedPasteboardItem>& a, const std::vector<SavedPasteboardItem>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].pairs.size() != b[i].pairs.size()) return false;
        for (size_t j = 0; j < a[i].pairs.size(); ++j) {
            const auto &x = a[i].pairs[j], &y = b[i].pairs[j];
            if (x.type_name != y.type_name || x.bytes != y.bytes || x.data_type != y.data_type || x.format != y.format)
                return false;
        }
    }
    return true;
}

class InjectText : public ::testing::Test {
protected:
    // Some tests call SetUp again to start over with fresh fakes, which is why the timeline is
    // cleared here.
    void SetUp() override {
        board = std::make_shared<platform::FakePasteboard>();
        keys = std::make_shared<platform::FakeSyntheticKeys>();
        timeline.clear();
        platform::set_pasteboard(board);
        platform::set_synthetic_keys(keys);
        // One timeline of waits and key events, to check how they interleave.
        board->on_wait = [this](std::chrono::milliseconds d) {
            std::lock_guard<std::mutex> l(m);
            timeline.push_back("wait " + std::to_string(d.count()) + " after " + std::to_string(keys->events().size()) +
                               " key events" +
                               (d.count() == 10 && platform::synthetic_keys_active() ? " (synthetic)" : ""));
        };
    }
    // Passing null to both setters keeps the fakes from staying installed after the test.
    void TearDown() override {
        platform::set_pasteboard(nullptr);
        platform::set_synthetic_keys(nullptr);
    }
    std::shared_ptr<platform::FakePasteboard> board;
    std::shared_ptr<platform::FakeSyntheticKeys> keys;
    std::mutex m;
    Strings timeline;
};

TEST_F(InjectText, SaveSetChordWaitRestoreInOrder) {
    board->external_copy({text_and_image()});
    testing::LogCapture log;
    ASSERT_TRUE(inject_text("hello world").ok());

    // There are four 10 ms waits: one before any key event and three between the chord's events.
    // Then comes the 500 ms wait, and the write restores the clipboard last.
    EXPECT_EQ(board->calls(), (Strings{"snapshot", "set_text:hello world", "wait:10", "wait:10", "wait:10", "wait:10",
                                       "wait:500", "write"}));
    EXPECT_EQ(keys->events(), (Strings{"open", "control down", "v down", "v up", "control up", "close"}));
    EXPECT_EQ(timeline, (Strings{"wait 10 after 0 key events", "wait 10 after 2 key events (synthetic)",
                                 "wait 10 after 3 key events (synthetic)", "wait 10 after 4 key events (synthetic)",
                                 "wait 500 after 6 key events"}));
    EXPECT_TRUE(same(board->contents(), {text_and_image()})) << "both types come back byte for byte";
    std::string text = log.text();
    EXPECT_NE(text.find("text_injection: saved clipboard (1 items, 2 types)"), std::string::npos);
    EXPECT_NE(text.find("text_injection: clipboard restored (all types)"), std::string::npos);
}

TEST_F(InjectText, EmptyOrUnreadableClipboardIsLeftEmpty) {
    // Covers both an empty clipboard and one whose single item has no readable data; both are
    // saved as 0 items and end cleared.
    for (size_t unreadable : {size_t{0}, size_t{1}}) {
        board->unreadable_items = unreadable;
        testing::LogCapture log;
        ASSERT_TRUE(inject_text("").ok()) << "an empty text goes through every step too";
        EXPECT_TRUE(board->contents().empty());
        std::string text = log.text();
        EXPECT_NE(text.find("text_injection: saved clipboard (0 items, 0 types)"), std::string::npos);
        EXPECT_NE(text.find("text_injection: nothing to restore, cleared injected text"), std::string::npos);
        // The "no readable data" warning must appear exactly when unreadable is 1.
        EXPECT_EQ(text.find("item(s) but no readable data") != std::string::npos, unreadable == 1) << text;
        if (unreadable) {
            EXPECT_NE(text.find("text_injection: clipboard had 1 item(s) but no readable data (promised or "
                                "lazily-provided types); it cannot be restored"),
                      std::string::npos);
        }
        EXPECT_EQ(board->calls().back(), "clear");
    }
}

TEST_F(InjectText, CopyMadeDuringTheWaitIsKept) {
    board->external_copy({text_and_image()});
    SavedPasteboardItem newer{{ClipboardEntry{"UTF8_STRING", "copied meanwhile", "UTF8_STRING", 8}}};
    board->on_wait = [&](std::chrono::milliseconds d) {
        // A copy made during the 500 ms wait plays the user copying meanwhile; the injection must
        // then leave it alone.
        if (d.count() == 500) board->external_copy({newer});
    };
    testing::LogCapture log;
    ASSERT_TRUE(inject_text("dictated").ok());
    EXPECT_TRUE(same(board->contents(), {newer}));
    EXPECT_EQ(board->calls().back(), "wait:500") << "neither written back nor cleared";
    EXPECT_TRUE(log.contains("text_injection: clipboard changed during the paste; keeping the new contents"));

    // Also when the clipboard was empty before: the user's copy is not cleared away.
    board->clear();
    ASSERT_TRUE(inject_text("dictated").ok());
    EXPECT_TRUE(same(board->contents(), {newer}));
}

TEST_F(InjectText, ErrorsComeAfterTheWaitAndTheRestore) {
    struct Case {
        const char* fail;  // "open" or the event that cannot be made
        const char* error;
        Strings events;
    };
    // Each case fails one step. Once the key source is open, a failed event still leads to
    // "close"; a failed open gives no close.
    const Case cases[] = {
        {"open", "Failed to create event source", {"open failed"}},
        {"control down", "Failed to create cmd down event", {"open", "close"}},
        {"v down", "Failed to create v down event", {"open", "control down", "close"}},
        {"v up", "Failed to create v up event", {"open", "control down", "v down", "close"}},
        {"control up", "Failed to create cmd up event", {"open", "control down", "v down", "v up", "close"}},
    };
    for (const auto& c : cases) {
        // Reinstalls fresh fakes and clears the timeline, so each case starts with no recorded
        // calls.
        SetUp();
        board->external_copy({text_and_image()});
        keys->fail_open = std::string(c.fail) == "open";
        keys->fail_event = keys->fail_open ? "" : c.fail;
        auto status = inject_text("x");
        ASSERT_FALSE(status.ok()) << c.fail;
        EXPECT_EQ(status.error(), c.error);
        EXPECT_EQ(keys->events(), c.events) << c.fail;
        Strings calls = board->calls();
        ASSERT_GE(calls.size(), 2u);
        // Even on failure, the 500 ms wait and the restoring write come last.
        EXPECT_EQ(calls[calls.size() - 2], "wait:500") << c.fail;
        EXPECT_EQ(calls.back(), "write") << c.fail;
        EXPECT_TRUE(same(board->contents(), {text_and_image()})) << c.fail;
    }
}

TEST_F(InjectText, RefusedClipboardSendsNoKeysAndKeepsTheContents) {
    board->external_copy({text_and_image()});
    board->refuse_set = true;
    auto status = inject_text("x");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Failed to copy text to clipboard");
    EXPECT_TRUE(keys->events().empty());
    // Once set_text is refused, no keys are sent and there is no write; the saved contents were
    // never replaced.
    EXPECT_EQ(board->calls(), (Strings{"snapshot", "set_text:x", "wait:500"}));
    EXPECT_TRUE(same(board->contents(), {text_and_image()}));
}

TEST_F(InjectText, HeldModifiersAreAwaitedThenReleased) {
    // The user's modifiers show up as three 10 ms polls after "open", which is 30 ms, before the
    // chord starts.
    keys->held_modifiers = 2;
    keys->released_after_polls = 3;  // the user lets go after 30 ms
    ASSERT_TRUE(inject_text("x").ok());
    EXPECT_EQ(keys->events(), (Strings{"open", "control down", "v down", "v up", "control up", "close"}));
    // The waits for the user's keys are outside our synthetic bracket: they are the user's.
    EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "wait 10 after 1 key events"), 3);

    // The modifiers are never released, so after 50 polls (500 ms) the injection releases the two
    // modifiers itself and logs it.
    SetUp();
    keys->held_modifiers = 2;  // still held after 500 ms
    testing::LogCapture log;
    ASSERT_TRUE(inject_text("x").ok());
    EXPECT_EQ(keys->events(),
              (Strings{"open", "released 2 modifiers", "control down", "v down", "v up", "control up", "close"}));
    EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "wait 10 after 1 key events"), 50);
    EXPECT_TRUE(log.contains("text_injection: released 2 held modifier key(s) before the paste"));
}

TEST_F(InjectText, InjectionsNeverOverlap) {
    board->external_copy({text_and_image()});
    // Only the first 500 ms wait sleeps for 150 ms, which gives thread b time to try to start
    // while a is still pasting.
    std::atomic<bool> first_waiting{false};
    board->on_wait = [&](std::chrono::milliseconds d) {
        if (d.count() == 500 && !first_waiting.exchange(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
    };
    std::thread a([] { EXPECT_TRUE(inject_text("one").ok()); });
    while (board->calls().empty()) std::this_thread::yield();
    std::thread b([] { EXPECT_TRUE(inject_text("two").ok()); });
    a.join();
    b.join();
    Strings calls = board->calls();
    // Each injection makes 8 calls, so 16 calls with indexes 0 to 7 and 8 to 15 in two unbroken
    // blocks mean the two never interleaved.
    ASSERT_EQ(calls.size(), 16u);
    EXPECT_EQ(calls[0], "snapshot");
    EXPECT_EQ(calls[1], "set_text:one");
    EXPECT_EQ(calls[7], "write");
    EXPECT_EQ(calls[8], "snapshot") << "the second saves only after the first restored";
    EXPECT_EQ(calls[9], "set_text:two");
    EXPECT_EQ(calls[15], "write");
    EXPECT_TRUE(same(board->contents(), {text_and_image()})) << "the user's clipboard, not the first text";
}

TEST_F(InjectText, PasteStartedFromInsideAPasteOnTheSameThreadIsRefused) {
    support::Status inner;
    bool ran = false;
    // The nested call runs on the injecting thread during its own 500 ms wait; ran stops it from
    // nesting again.
    board->on_wait = [&](std::chrono::milliseconds d) {
        if (d.count() == 500 && !ran) {
            ran = true;
            inner = inject_text("nested");
        }
    };
    ASSERT_TRUE(inject_text("outer").ok());
    ASSERT_TRUE(ran);
    ASSERT_FALSE(inner.ok());
    EXPECT_EQ(inner.error(), "Another paste is still in progress");
}

TEST_F(InjectText, CopyTakesNoLockAndSurvivesAnInjection) {
    // The copy runs on another thread and is joined inside the wait, so it must complete while the
    // injection is still in progress; a copy that waited on the injection would block that join.
    board->on_wait = [&](std::chrono::milliseconds d) {
        if (d.count() != 500) return;
        std::thread t([] { EXPECT_TRUE(copy_text_to_clipboard("copied from the menu").ok()); });
        t.join();
    };
    testing::LogCapture log;
    ASSERT_TRUE(inject_text("dictated").ok());
    auto contents = board->contents();
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(contents[0].pairs.at(0).bytes, "copied from the menu");
    EXPECT_TRUE(log.contains("text_injection: copied last transcription to clipboard"));

    // A refused clipboard also makes copy_text_to_clipboard fail, with the same error text.
    board->refuse_set = true;
    auto status = copy_text_to_clipboard("x");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Failed to copy text to clipboard");
}

}  // namespace
}  // namespace voxtrel::text_injection
