/*
 * Checks the recording pill's overlay window on a fake shell and one fake 1280 by 800 screen: the
 * window is made once with fixed overlay options, and placement is posted to the main loop rather
 * than done inside the call. The position type is read when placement runs. Creation from another
 * thread waits for the main thread and fails after a timeout. A shell that refuses the window gets
 * an error, and later placement and show calls post nothing.
 */
#include <gtest/gtest.h>

#include <thread>

#include "hotkey/pill.h"
#include "platform/screens/fake_screens.h"
#include "platform/shell/fake_shell.h"
#include "test_support/temp_dir.h"

namespace voxtrel::hotkey {
namespace {

using platform::FakeShell;

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Restarts the search one past each hit, so overlapping occurrences are counted too.
    for (size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) ++n;
    return n;
}

class PillWindow : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ScreenLayout l;
        l.screens = {platform::Screen{{0, 0, 1280, 800}, {0, 0, 1280, 770}}};
        l.main_screen = 0;
        l.pointer = {100, 500};
        // flip_base 800 is the screen height, used to turn bottom-up pill origins into top-down
        // window positions.
        l.flip_base = 800;
        screens_ = std::make_shared<platform::FakeScreens>(l);
        platform::set_screens(screens_);
        // Each test starts with the cursor position type, and TearDown puts it back.
        PILL_POSITION_TYPE = 0;
    }
    void TearDown() override {
        platform::set_screens(nullptr);
        PILL_POSITION_TYPE = 0;
    }
    std::shared_ptr<platform::FakeScreens> screens_;
};

TEST_F(PillWindow, PrimeCreatesTheOverlayOnceAndPlacesItEachTime) {
    FakeShell shell;
    testing::LogCapture log;
    ASSERT_TRUE(prime_pill_window(&shell).ok());
    // The second prime makes no new window but still configures it and posts a placement, so the
    // log and post counts below are per call.
    ASSERT_TRUE(prime_pill_window(&shell).ok());

    auto w = shell.window("pill");
    ASSERT_TRUE(w.has_value());
    const auto& o = w->options;
    EXPECT_EQ(o.url, "index.html?view=pill");
    EXPECT_EQ(o.width, 480);
    EXPECT_EQ(o.height, 52);
    EXPECT_FALSE(o.decorated);
    EXPECT_FALSE(o.resizable);
    EXPECT_TRUE(o.transparent);
    EXPECT_TRUE(o.always_on_top);
    EXPECT_TRUE(o.skip_taskbar);
    EXPECT_FALSE(o.focusable);
    EXPECT_TRUE(o.click_through);
    EXPECT_TRUE(o.visible);

    std::string text = log.text();
    EXPECT_EQ(count(text, "pill: lazy window created"), 1u);
    EXPECT_EQ(count(text,
                    "pill: configured for fullscreen (behavior=0x149, level=25000, hidesOnDeactivate=NO, "
                    "ignoresMouse=YES, hasShadow=NO, cornerRadius=0)"),
              3u);  // at creation and by each prime

    // Placement runs later on the main loop, not inside the call.
    EXPECT_EQ(screens_->calls(), 0);
    // Each posted placement reads the screens once.
    EXPECT_EQ(shell.run_posted(), 2u);
    EXPECT_EQ(screens_->calls(), 2);
    w = shell.window("pill");
    EXPECT_TRUE(w->visible);
    // Pointer (100, 500) bottom-up: pill origin (18, 422), its top 800 - 474 rows from the top.
    EXPECT_EQ(w->position.x, 18);
    EXPECT_EQ(w->position.y, 326);
}

TEST_F(PillWindow, RecordingStartPlacesThePillAndForcesItsStatus) {
    FakeShell shell;
    show_pill_for_recording(&shell);
    auto scripts = shell.scripts();
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0], std::make_pair(std::string("pill"), std::string("0")));
    EXPECT_EQ(scripts[1], std::make_pair(std::string("pill"),
                                         std::string("window.__forceStatus && window.__forceStatus('recording')")));
    EXPECT_EQ(shell.run_posted(), 1u);
    EXPECT_TRUE(shell.window("pill")->visible);
}

TEST_F(PillWindow, PositionTypeIsExactlyFixedBottomOrCursor) {
    FakeShell shell;
    struct Case {
        const char* text;
        int stored;
    };
    for (Case c :
         {Case{"fixed-bottom", 1}, Case{"Fixed-Bottom", 0}, Case{"fixed-bottom ", 0}, Case{"cursor", 0}, Case{"", 0}}) {
        testing::LogCapture log;
        // Stored the opposite way first so that each call is seen to write its value; only the
        // exact "fixed-bottom" gives 1.
        PILL_POSITION_TYPE = c.stored ? 0 : 1;
        set_pill_position_type(c.text, &shell);
        EXPECT_EQ(PILL_POSITION_TYPE.load(), c.stored) << c.text;
        EXPECT_TRUE(
            log.contains("set_pill_position_type: " + std::string(c.text) + " (" + std::to_string(c.stored) + ")"))
            << log.text();
    }
    // A placement queued before the change reads the value current when it runs.
    set_pill_position_type("cursor", &shell);
    // Queued while cursor was set and run after the switch to fixed bottom: x = (1280 - 480) / 2 =
    // 400, origin y 18 above the visible bottom at 0, window top 800 - 70 = 730.
    PILL_POSITION_TYPE = 1;
    shell.run_posted();
    auto w = shell.window("pill");
    EXPECT_EQ(w->position.x, (1280 - 480) / 2);
    EXPECT_EQ(w->position.y, 800 - (18 + 52));
}

// A shell whose main thread is elsewhere: closures run on a thread of their own, or never.
class RemoteShell : public FakeShell {
public:
    bool run = true;
    bool is_main_thread() override { return false; }
    void run_on_main(std::function<void()> fn) override {
        if (!run) return;
        // Runs the closure on a new thread and joins it, so the closure has finished before
        // run_on_main returns. With run false the closure is dropped, and the creator's wait can
        // only end by timing out.
        std::thread([fn] { fn(); }).join();
    }
};

TEST_F(PillWindow, CreationFromAnotherThreadWaitsForTheMainThread) {
    RemoteShell shell;
    EXPECT_TRUE(ensure_pill_window(&shell));
    EXPECT_TRUE(shell.has_window("pill"));

    RemoteShell stuck;
    stuck.run = false;
    testing::LogCapture log;
    auto status = prime_pill_window(&stuck);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Could not create Voxtrel indicator window");
    EXPECT_TRUE(log.contains("pill: timed out creating lazy window"));
}

class RefusingShell : public FakeShell {
public:
    support::Status create_window(const platform::WindowOptions&) override { return support::err("no display"); }
};

TEST_F(PillWindow, RefusedWindowIsLoggedAndNotPlaced) {
    RefusingShell shell;
    testing::LogCapture log;
    EXPECT_EQ(prime_pill_window(&shell).error(), "Could not create Voxtrel indicator window");
    // With no pill window, neither call posts a placement or runs a script, and the missing window
    // is logged.
    reposition_pill_main_thread(&shell);
    show_pill_for_recording(&shell);
    EXPECT_EQ(shell.run_posted(), 0u);
    EXPECT_TRUE(shell.scripts().empty());
    std::string text = log.text();
    EXPECT_NE(text.find("pill: lazy window creation failed: no display"), std::string::npos);
    EXPECT_NE(text.find("pill: ERROR — pill window NOT found!"), std::string::npos);
}

}  // namespace
}  // namespace voxtrel::hotkey
