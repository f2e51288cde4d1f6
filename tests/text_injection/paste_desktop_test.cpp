// The paste on a real X11 desktop: the user's clipboard is served by another process, the text
// goes into a text view of a third one, and the clipboard is read back through xclip.
#include <gtest/gtest.h>

// Our headers first: Xlib defines a macro named Status.
#include "platform/pasteboard/pasteboard.h"
#include "test_support/spawn.h"
#include "test_support/temp_dir.h"
#include "text_injection/text_injection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro; support::Status is meant below
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

namespace voxtrel::text_injection {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::Child;
using testing::SpawnOptions;
using testing::Stream;

// Another application on the desktop, with its standard output on a pipe; killed when it goes.
std::unique_ptr<Child> start_peer(const std::vector<std::string>& argv) {
    // The standard output goes to a pipe so that read_line can wait for the peer's first line,
    // either READY or WINDOW=.
    return std::make_unique<Child>(argv, SpawnOptions{.out = Stream::pipe});
}

// Runs a program to its end; its standard output, or nothing when it failed.
std::optional<std::string> capture(const std::vector<std::string>& argv) {
    try {
        auto done = testing::run(argv, {.err = Stream::null});
        // A nonzero exit counts as no output, so a failed xclip read (for example, an empty
        // clipboard or a target nobody offers) comes back as nullopt rather than as an empty
        // string.
        if (done.status != 0) return std::nullopt;
        return done.out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> clipboard(const std::string& target) {
    // Reads the clipboard selection as the given target type and returns its bytes as xclip prints
    // them, or nullopt when xclip exits nonzero.
    return capture({"xclip", "-selection", "clipboard", "-o", "-t", target});
}

// The GTK main loop of this test process, on a thread of its own (as the app's main thread).
void start_gtk_loop() {
    // The once_flag gives every test in the process one shared GTK loop thread.
    static std::once_flag once;
    std::call_once(once, [] {
        std::promise<void> ready;
        // The thread is detached and runs gtk_main for the rest of the process; it touches ready
        // only before the caller's wait returns.
        std::thread([&ready] {
            gtk_init(nullptr, nullptr);
            ready.set_value();
            gtk_main();
        }).detach();
        // The caller blocks until gtk_init has finished, so nothing reaches GTK or the default
        // main context before it is set up.
        ready.get_future().wait();
    });
}

template <class F>
auto on_gtk_loop(F f) -> decltype(f()) {
    using R = decltype(f());
    // The task lives on the heap because the callback may run later on the loop thread; the
    // callback deletes it once it has run.
    auto task = new std::packaged_task<R()>(std::move(f));
    auto result = task->get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            auto* t = static_cast<std::packaged_task<R()>*>(p);
            (*t)();
            delete t;
            return G_SOURCE_REMOVE;
        },
        task);
    // Blocks the calling thread until the loop thread has run f; get() returns f's value or
    // rethrows its exception.
    return result.get();
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A missing file gives an empty string, which typed() keeps polling past.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PasteDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::desktop_available()) GTEST_SKIP() << "needs the headless desktop";
        start_gtk_loop();
        image_ = std::string("\x89PNG\r\n\x1a\n", 8);
        // Because 37 and 256 share no factor, each run of 256 consecutive values of i yields every
        // byte value once (i=0 gives 0, i=7 gives 259%256=3), including NUL and high bytes, so a
        // truncating or text-converting round trip cannot pass.
        for (int i = 0; i < 5000; ++i) image_.push_back(static_cast<char>((i * 37) % 256));
        image_path_ = dir_.path() / "image.bin";
        // The peer serves the image from this file, so the bytes compared later are exactly these.
        std::ofstream(image_path_, std::ios::binary) << image_;
    }

    // The user's clipboard: text and an image, owned by another application.
    std::unique_ptr<Child> serve_user_clipboard() {
        auto peer = start_peer({CLIPBOARD_PEER, "serve", user_text_, image_path_.string()});
        // EXPECT rather than ASSERT: a missing READY within 5s fails the test but still returns
        // the peer, so the caller goes on and its later checks report too.
        EXPECT_EQ(peer->read_line(5000ms).value_or(""), "READY");
        return peer;
    }

    // A text window of another application, holding the keyboard focus.
    std::unique_ptr<Child> focused_editor() {
        auto editor = start_peer({CLIPBOARD_PEER, "editor", (dir_.path() / "typed.txt").string()});
        std::string line = editor->read_line(5000ms).value_or("");
        // rfind with position 0 is a starts-with test on the editor's first line.
        EXPECT_EQ(line.rfind("WINDOW=", 0), 0u) << line;
        // Drops the 7-character "WINDOW=" prefix, leaving the window id that xdotool focuses;
        // --sync waits until the focus has moved.
        std::string id = line.substr(7);
        EXPECT_TRUE(capture({"xdotool", "windowfocus", "--sync", id}).has_value());
        return editor;
    }

    // Polls the editor's output file every 20ms for up to 3s and returns whatever it last read,
    // even on timeout, so the caller's exact comparison shows what actually arrived.
    std::string typed(const std::string& expect) {
        auto deadline = Clock::now() + 3s;
        std::string text;
        while (Clock::now() < deadline) {
            text = read_file(dir_.path() / "typed.txt");
            if (text.find(expect) != std::string::npos) break;
            std::this_thread::sleep_for(20ms);
        }
        return text;
    }

    void expect_user_clipboard() {
        EXPECT_EQ(clipboard("UTF8_STRING"), user_text_);
        EXPECT_EQ(clipboard("image/png"), image_) << "the image comes back byte for byte";
    }

    testing::TempDir dir_;
    // The non-ASCII letters check that multi-byte UTF-8 survives the round trip unchanged.
    std::string user_text_ = "user's text — ümlaut";
    std::string image_;
    std::filesystem::path image_path_;
};

TEST_F(PasteDesktop, SnapshotAndWriteBackAreByteExactAndStayServedByUs) {
    auto peer = serve_user_clipboard();
    auto& board = platform::pasteboard();
    platform::ClipboardSnapshot snap = board.snapshot();
    ASSERT_EQ(snap.item_count, 1u);
    ASSERT_EQ(snap.items.size(), 1u);
    std::map<std::string, std::string> by_type;
    for (const auto& e : snap.items[0].pairs) by_type[e.type_name] = e.bytes;
    EXPECT_EQ(by_type["UTF8_STRING"], user_text_);
    EXPECT_EQ(by_type["image/png"], image_);
    // Only the real data types are kept, so the snapshot holds exactly two pairs here.
    EXPECT_FALSE(by_type.count("TARGETS")) << "meta targets are not saved";
    EXPECT_FALSE(by_type.count("TIMESTAMP"));

    uint64_t token = board.set_text("temporary");
    ASSERT_NE(token, 0u);
    EXPECT_EQ(clipboard("UTF8_STRING"), "temporary");
    // The token stays valid only while the clipboard still holds this process's own set_text.
    EXPECT_TRUE(board.still_holds(token));

    board.write(snap.items);
    EXPECT_FALSE(board.still_holds(token)) << "our own write replaced the text";
    // Killing the peer ends the original owner, so the reads below can only be answered by the
    // contents that write() put back.
    peer.reset();  // the original owner is gone: we serve the contents now
    expect_user_clipboard();
    auto targets = clipboard("TARGETS");
    ASSERT_TRUE(targets.has_value());
    EXPECT_NE(targets->find("image/png"), std::string::npos);
}

TEST_F(PasteDesktop, AnotherApplicationCopyingEndsOurOwnership) {
    auto& board = platform::pasteboard();
    uint64_t token = board.set_text("ours");
    ASSERT_TRUE(board.still_holds(token));
    auto peer = serve_user_clipboard();
    // The peer's ownership of the clipboard must invalidate our token without any call on board.
    EXPECT_FALSE(board.still_holds(token));
}

TEST_F(PasteDesktop, PastesIntoTheFocusedWindowAndRestoresTheClipboard) {
    auto peer = serve_user_clipboard();
    auto editor = focused_editor();
    // Created before inject_text so the log line from the clipboard save is caught.
    testing::LogCapture log;
    ASSERT_TRUE(inject_text("hello from the dictation").ok());
    EXPECT_EQ(typed("hello from the dictation"), "hello from the dictation");
    peer.reset();
    expect_user_clipboard();
    EXPECT_TRUE(log.contains("text_injection: saved clipboard (1 items, 2 types)"));
}

TEST_F(PasteDesktop, PastesWhenCalledOnTheGuiMainThread) {
    auto peer = serve_user_clipboard();
    auto editor = focused_editor();
    // The menu's paste entry runs there: the waits must keep serving the clipboard.
    support::Status status = on_gtk_loop([] { return inject_text("pasted from the menu"); });
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(typed("pasted from the menu"), "pasted from the menu");
    peer.reset();
    expect_user_clipboard();
}

TEST_F(PasteDesktop, HeldShortcutModifiersDoNotSwallowThePaste) {
    auto editor = focused_editor();
    // Starts from an empty clipboard, which the last check requires to stay empty after the paste.
    platform::pasteboard().clear();
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), super = XKeysymToKeycode(d, XK_Super_L);
    XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(d, super, True, CurrentTime);
    // Flushes the fake presses so the server sees both keys held before inject_text starts.
    XSync(d, False);
    auto started = Clock::now();
    support::Status status = inject_text("typed despite the shortcut");
    auto took = Clock::now() - started;
    char keys[32];
    XQueryKeymap(d, keys);
    // The keymap is a 256-bit mask: keycode k is bit k%8 of byte k/8, so keycode 133 would be bit
    // 5 of byte 16.
    bool super_down = keys[super / 8] & (1 << (super % 8));
    // The keys are released before any ASSERT can return, so a failure does not leave them held on
    // the desktop.
    XTestFakeKeyEvent(d, super, False, CurrentTime);
    XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(super_down) << "released before the paste";
    EXPECT_GE(took, 1000ms) << "waited for the user's release first";
    EXPECT_EQ(typed("typed despite the shortcut"), "typed despite the shortcut");
    EXPECT_FALSE(clipboard("UTF8_STRING").has_value()) << "an empty clipboard stays empty";
}

}  // namespace
}  // namespace voxtrel::text_injection
