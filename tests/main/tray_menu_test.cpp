/*
 * Tests the tray menu in two parts: the pure helpers that format its title rows, and the menu that
 * setup_tray builds on a fake tray with a fake shell and fake audio input. Before each test the
 * fixture installs those fakes, and it points the data folder at a fresh temporary one. After each
 * test it removes the fakes. The menu tests find rows by label prefix and drive them with clicks.
 * They then check labels, enabled and checked flags, the shell's window, exit code and emitted
 * events, and the captured log.
 */
#include <gtest/gtest.h>

#include "audio_stream/microphone.h"
#include "commands/commands.h"
#include "main/tray.h"
#include "platform/audio_input/fake_audio_input.h"
#include "platform/shell/fake_shell.h"
#include "platform/tray/fake_tray.h"
#include "test_support/temp_dir.h"

using namespace voxtrel;
using platform::StreamConfig;

// An empty label still yields a row. A speed of zero, below zero or NaN shows a dash. A session
// with no dictations reads as ready whatever its word count. Only the dictation count takes a
// singular form, so one word still reads "1 words". A positive speed under one half, such as 0.4,
// rounds to "0" instead of a dash.
TEST(TrayTitles, UsageFigures) {
    struct Case {
        std::string label;
        double wpm;
        uint64_t dictations, words;
        std::string model, speed, session;
    } cases[] = {
        {"", 0, 0, 0, "Model: —", "WPM: —", "Session: ready for voice"},
        {"Base", 87.5, 1, 12, "Model: Base", "WPM: 88", "Session: 1 dictation • 12 words"},
        {" x ", 86.5, 2, 1, "Model:  x ", "WPM: 86", "Session: 2 dictations • 1 words"},  // %.0f: half to even
        {"m", -3, 0, 40, "Model: m", "WPM: —", "Session: ready for voice"},
        {"m", std::nan(""), 3, 0, "Model: m", "WPM: —", "Session: 3 dictations • 0 words"},
        {"m", 0.4, 1, 1, "Model: m", "WPM: 0", "Session: 1 dictation • 1 words"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(tray_model_title(c.label), c.model);
        EXPECT_EQ(tray_wpm_title(c.wpm), c.speed) << c.wpm;
        EXPECT_EQ(tray_session_title(c.dictations, c.words), c.session);
    }
}

// Words are split on any run of white space, including the em spaces and the newline here, and
// rejoined with one space. An eighth word is replaced by an ellipsis after the seventh. Text with
// no word at all, the no-break space included, gives a dash and a disabled row.
TEST(TrayTitles, RecentRowsKeepSevenWords) {
    struct Case {
        std::string text, title;
        bool enabled;
    } cases[] = {
        {"one two three four five six seven", "Copy #1: one two three four five six seven", true},
        {"one two three four five six seven eight", "Copy #1: one two three four five six seven…", true},
        {"  spaced\u2003\u2003out \n words ", "Copy #1: spaced out words", true},
        {" \n\t\u00a0", "Copy #1: —", false},
        {"", "Copy #1: —", false},
    };
    for (auto& c : cases) {
        // Starts from the opposite of the expected flag, so the check proves the helper writes the
        // flag rather than leaving it as it was.
        bool enabled = !c.enabled;
        EXPECT_EQ(tray_recent_title(1, c.text, &enabled), c.title);
        EXPECT_EQ(enabled, c.enabled) << c.text;
    }
}

// Each test gets its own fake tray and audio input. They are registered globally in SetUp and
// unregistered in TearDown, so no later test sees them.
class TrayMenu : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_tray(tray);
        platform::set_audio_input(input);
        // Clears a microphone choice that an earlier test may have left in the shared selection.
        audio_stream::set_selected_mic(std::nullopt);
        // The main window starts hidden, so the effect of the Show entry can be observed.
        ASSERT_TRUE(shell.create_window({.label = "main", .url = {}, .title = {}, .visible = false}).ok());
    }
    void TearDown() override {
        platform::set_tray(nullptr);
        platform::set_audio_input(nullptr);
    }
    // Returns a copy of the first non-separator top-level row whose label starts with prefix;
    // rfind at position 0 is a starts-with test.
    std::optional<platform::FakeTray::Item> row(const std::string& prefix) {
        for (auto& i : tray->items()) {
            if (!i.separator && i.spec.label.rfind(prefix, 0) == 0) return i;
        }
        return std::nullopt;
    }
    voxtrel::testing::TempDir data;
    // Declared after data because members are built in declaration order; the temporary folder
    // must exist before its path goes into the environment.
    voxtrel::testing::ScopedEnv env{"VOXTREL_DATA_DIR", data.str().c_str()};
    std::shared_ptr<platform::FakeTray> tray = std::make_shared<platform::FakeTray>();
    std::shared_ptr<platform::FakeAudioInput> input = std::make_shared<platform::FakeAudioInput>();
    platform::FakeShell shell;
};

TEST_F(TrayMenu, BuildsEveryRowAndTheTextFallback) {
    voxtrel::testing::LogCapture log;
    setup_tray(&shell);
    EXPECT_EQ(tray->labels(),
              (std::vector<std::string>{"Model: —", "WPM: —", "Session: ready for voice",
                                        "Tip: Ctrl+Super+V pastes the last dictation", "Mic: System Default", "---",
                                        "Copy Last Transcription", "Paste Last Transcription", "---", "Microphone",
                                        "Recent dictations", "Copy #1: —", "Copy #2: —", "Copy #3: —", "---",
                                        "Show Voxtrel", "---", "Quit Voxtrel"}));
    // Informational rows and the empty first recent slot are disabled, while Copy Last stays
    // enabled even before any transcript exists.
    for (const char* disabled : {"Model", "WPM", "Session", "Tip", "Mic:", "Recent", "Copy #1"}) {
        EXPECT_FALSE(row(disabled)->spec.enabled) << disabled;
    }
    EXPECT_TRUE(row("Copy Last")->spec.enabled);
    EXPECT_TRUE(row("Microphone")->spec.submenu.has_value());
    EXPECT_TRUE(tray->shown);
    // The text title and its log line are required only when no icon file was found, which depends
    // on where the test runs.
    if (tray->icon_path.empty()) {
        EXPECT_EQ(tray->title, "vx");
        EXPECT_TRUE(log.contains("tray: icon NOT found, using text fallback"));
    }
    EXPECT_TRUE(log.contains("tray: loading icon from \""));
    EXPECT_TRUE(log.contains("tray: menu bar item created (\"vx\") with Show + Quit menu"));

    // 87.5 rounds to 88, and one dictation takes the singular form, as in the helper table above.
    commands::update_tray_info("Base", 87.5, 1, 12);
    EXPECT_EQ(row("WPM")->spec.label, "WPM: 88");
    EXPECT_EQ(row("Session")->spec.label, "Session: 1 dictation • 12 words");
    EXPECT_TRUE(log.contains("tray: updated info — Model: Base | WPM: 88 | Session: 1 dictation • 12 words"));

    // Only the first of the three recent slots is filled; the other two keep the dash and stay
    // disabled.
    commands::set_last_transcription_internal("only one entry here");
    update_tray_recent_transcripts({"only one entry here"});
    EXPECT_EQ(row("Copy #1")->spec.label, "Copy #1: only one entry here");
    EXPECT_TRUE(row("Copy #1")->spec.enabled);
    EXPECT_EQ(row("Copy #2")->spec.label, "Copy #2: —");
    EXPECT_FALSE(row("Copy #2")->spec.enabled);
}

// Show makes the hidden main window visible; Quit asks the shell to exit with code 0.
TEST_F(TrayMenu, ShowAndQuitEntries) {
    setup_tray(&shell);
    ASSERT_TRUE(tray->click(row("Show Voxtrel")->id));
    EXPECT_TRUE(shell.is_window_visible("main"));
    ASSERT_TRUE(tray->click(row("Quit Voxtrel")->id));
    EXPECT_EQ(shell.exit_code, 0);
}

TEST_F(TrayMenu, MicrophoneSubmenuFollowsTheChoiceAndEmits) {
    input->add_device(std::string("beta"), StreamConfig{});
    input->add_device(std::string("Alpha"), StreamConfig{});
    input->add_device(std::string("System Default"), StreamConfig{});
    setup_tray(&shell);
    int menu = *row("Microphone")->spec.submenu;
    // The default entry leads, then a separator, then the devices in byte order. So capitalised
    // Alpha and the device named System Default come before lowercase beta, whatever order they
    // were added in.
    EXPECT_EQ(tray->labels(menu),
              (std::vector<std::string>{"System Default", "---", "Alpha", "System Default", "beta"}));
    EXPECT_TRUE(tray->items(menu)[0].spec.checked);

    ASSERT_TRUE(tray->click(tray->find("Alpha", menu)->id));
    EXPECT_EQ(audio_stream::get_selected_mic(), "Alpha");
    EXPECT_EQ(row("Mic:")->spec.label, "Mic: Alpha");
    auto items = tray->items(menu);
    EXPECT_FALSE(items[0].spec.checked);
    EXPECT_TRUE(items[2].spec.checked);
    // The device called "System Default" cannot be chosen by name: it means the default.
    ASSERT_TRUE(tray->click(tray->items(menu)[3].id));
    EXPECT_EQ(audio_stream::get_selected_mic(), std::nullopt);
    EXPECT_TRUE(tray->items(menu)[0].spec.checked);

    // Each click in the tray emitted one event: first the chosen name, then null for the default.
    auto events = shell.emitted();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "selected-microphone-changed");
    EXPECT_EQ(events[0].payload, Json("Alpha"));
    EXPECT_TRUE(events[1].payload.is_null());

    // The page's own choice rebuilds the submenu without an event.
    commands::set_selected_microphone("beta");
    // The choice made through the command still moves the check mark to beta, and the event count
    // stays at two.
    EXPECT_TRUE(tray->find("beta", menu)->spec.checked);
    EXPECT_EQ(shell.emitted().size(), 2u);
}

// With no devices, the submenu holds only the default entry and no separator.
TEST_F(TrayMenu, NoDevicesLeaveOnlyTheSystemDefault) {
    setup_tray(&shell);
    EXPECT_EQ(tray->labels(*row("Microphone")->spec.submenu), (std::vector<std::string>{"System Default"}));
}

TEST_F(TrayMenu, CopyWithoutTranscriptIsLogged) {
    setup_tray(&shell);
    voxtrel::testing::LogCapture log;
    // The slot index is zero-based while the log counts from one, so index 2 is logged as #3.
    tray_copy_recent(2);
    EXPECT_TRUE(log.contains("tray: copy recent #3 failed: No transcription has been captured yet"));
}
