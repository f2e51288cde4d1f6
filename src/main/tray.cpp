/*
 * Builds the tray status item and keeps it current. setup_tray creates the icon and a fixed menu,
 * stores the ids of the rows that change in a mutex-guarded static, and registers listeners so
 * commands can retitle the recent rows and rebuild the microphone submenu. Every updater copies
 * that static through snapshot and returns at once while the menu is not built, so early calls do
 * nothing. The title helpers are pure text builders. The menu actions forward to commands,
 * audio_stream and the shell, and log failures because they have no caller to report to.
 */
#include "main/tray.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "audio_stream/microphone.h"
#include "commands/commands.h"
#include "platform/tray/tray.h"
#include "support/log.h"
#include "support/unicode.h"
#include "text_injection/text_injection.h"

namespace voxtrel {

namespace {

using platform::TrayItemId;
using platform::TrayItemSpec;
using platform::TrayMenuId;
using support::log_line;

constexpr const char* kDash = "—";
constexpr const char* kSystemDefault = "System Default";
// Recent rows show at most this many words of a transcript.
constexpr size_t kRecentWords = 7;

// The menu's statics. Only ids are kept: the tray layer owns the widgets. The mutex is held just
// to copy them, never across a call into another module.
struct TrayState {
    platform::Shell* app = nullptr;
    std::optional<TrayItemId> model_item, wpm_item, session_item, mic_item;
    std::optional<TrayMenuId> mic_menu;
    std::vector<TrayItemId> recent_items;
    bool built = false;
};
std::mutex g_mutex;
TrayState g_state;

// Returns a copy so callers can use the ids and the shell pointer after the lock is released, and
// never call into the tray layer while holding the mutex.
TrayState snapshot() {
    std::lock_guard<std::mutex> l(g_mutex);
    return g_state;
}

// Installed: <prefix>/share/voxtrel/icons beside <prefix>/bin (scripts/install.sh), or an icons
// folder next to the executable; else the source tree this program was built from.
std::filesystem::path icon_path() {
    // The error-code overloads keep a missing /proc entry or a failed check from throwing; a
    // failure only skips the installed candidates.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto bin = exe.parent_path();
        for (const auto& installed :
             {bin.parent_path() / "share" / "voxtrel" / "icons" / "tray_icon.png", bin / "icons" / "tray_icon.png"})
            if (std::filesystem::is_regular_file(installed, ec)) return installed;
    }
    // Three parents up from this source file is the tree's root. This path is returned without
    // checking that it exists, and a failed load makes setup_tray fall back to a text title.
    auto source_root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    return source_root / "icons" / "tray_icon.png";
}

// A missing transcript at `index` and a clipboard failure are both logged with `prefix` and
// otherwise dropped.
void copy_recent_logged(size_t index, const std::string& prefix) {
    auto text = commands::get_recent_transcription(index);
    if (!text) {
        log_line(prefix + text.error());
        return;
    }
    auto copied = text_injection::copy_text_to_clipboard(text.value());
    if (!copied) log_line(prefix + copied.error());
}

// Disabled by default, so a row made this way is a label that cannot be clicked.
TrayItemSpec label_only(std::string label, bool enabled = false) {
    TrayItemSpec spec;
    spec.label = std::move(label);
    spec.enabled = enabled;
    return spec;
}

TrayItemSpec action_item(std::string label, platform::TrayAction action, bool enabled = true) {
    TrayItemSpec spec;
    spec.label = std::move(label);
    spec.enabled = enabled;
    spec.action = std::move(action);
    return spec;
}

}  // namespace

std::string tray_model_title(const std::string& model_label) {
    return "Model: " + (model_label.empty() ? std::string(kDash) : model_label);
}

std::string tray_wpm_title(double wpm) {
    // The negated comparison lets NaN, zero and negative speeds all show the dash; any other speed
    // is rounded, e.g. 42.6 gives "WPM: 43".
    if (!(wpm > 0)) return std::string("WPM: ") + kDash;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", wpm);
    return std::string("WPM: ") + buf;
}

std::string tray_session_title(uint64_t dictations, uint64_t words) {
    // Zero dictations get the idle text; otherwise the plural follows the count, e.g. (1, 5) gives
    // "Session: 1 dictation • 5 words".
    if (dictations == 0) return "Session: ready for voice";
    return "Session: " + std::to_string(dictations) + " dictation" + (dictations == 1 ? "" : "s") + " • " +
           std::to_string(words) + " words";
}

std::string tray_recent_title(int n, const std::string& text, bool* enabled) {
    // With n=2 and nine words the result is "Copy #2: " plus the first seven words joined by
    // single spaces plus an ellipsis. Text with no words gives the dash and, when `enabled` is
    // non-null, a disabled row.
    auto all = support::words(text);
    std::string prefix = "Copy #" + std::to_string(n) + ": ";
    if (enabled) *enabled = !all.empty();
    if (all.empty()) return prefix + kDash;
    std::string kept;
    for (size_t i = 0; i < all.size() && i < kRecentWords; ++i) {
        if (i) kept += ' ';
        kept += all[i];
    }
    if (all.size() > kRecentWords) kept += "…";
    return prefix + kept;
}

// The shell pointer is stored first so the actions can reach it; the listeners may fire right away
// but return while built is false.
void setup_tray(platform::Shell* app) {
    {
        std::lock_guard<std::mutex> l(g_mutex);
        g_state.app = app;
    }
    // Both do nothing until the menu below is built.
    commands::set_recent_transcripts_listener(update_tray_recent_transcripts);
    commands::set_microphone_choice_listener(update_tray_microphone_menu);
    auto& tray = platform::tray();
    auto path = icon_path();
    log_line("tray: loading icon from " + support::quoted_for_log(path.string()));
    if (tray.set_icon_file(path.string())) {
        log_line("tray: icon loaded successfully (template mode)");
    } else {
        tray.set_title("vx");
        log_line("tray: icon NOT found, using text fallback");
    }

    constexpr TrayMenuId root = platform::Tray::root;
    // Rows are built into a local copy and published in one assignment under the lock, so other
    // threads see either no menu or every id.
    TrayState built;
    built.app = app;
    built.model_item = tray.add_item(root, label_only("Model: —"));
    built.wpm_item = tray.add_item(root, label_only("WPM: —"));
    built.session_item = tray.add_item(root, label_only("Session: ready for voice"));
    tray.add_item(root, label_only("Tip: Ctrl+Super+V pastes the last dictation"));
    built.mic_item = tray.add_item(root, label_only("Mic: System Default"));
    tray.add_separator(root);
    tray.add_item(root, action_item("Copy Last Transcription", [](const std::string&) { tray_copy_last(); }));
    tray.add_item(root, action_item("Paste Last Transcription", [](const std::string&) { tray_paste_last(); }));
    tray.add_separator(root);
    TrayMenuId mic_menu = tray.new_menu("Microphone");
    TrayItemSpec mic_row = label_only("Microphone", true);
    mic_row.submenu = mic_menu;
    tray.add_item(root, mic_row);
    tray.add_item(root, label_only("Recent dictations"));
    // Each recent row captures its 1-based number and copies entry n-1. The rows start disabled
    // until update_tray_recent_transcripts has text for them.
    for (int n = 1; n <= 3; ++n) {
        built.recent_items.push_back(
            tray.add_item(root, action_item(
                                    "Copy #" + std::to_string(n) + ": —",
                                    [n](const std::string&) { tray_copy_recent(static_cast<size_t>(n - 1)); }, false)));
    }
    tray.add_separator(root);
    tray.add_item(root, action_item("Show Voxtrel", [](const std::string&) { tray_show_app(); }));
    tray.add_separator(root);
    tray.add_item(root, action_item("Quit Voxtrel", [](const std::string&) { tray_quit(); }));
    built.mic_menu = mic_menu;
    built.built = true;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        g_state = built;
    }
    tray.show();
    // The microphone submenu was created empty; this first call fills it now that built is set.
    update_tray_microphone_menu();
    log_line("tray: menu bar item created (\"vx\") with Show + Quit menu");
}

void update_tray_microphone_menu() {
    auto selected = audio_stream::get_selected_mic();
    auto devices = audio_stream::get_input_devices();
    auto state = snapshot();
    if (!state.built) return;
    auto& tray = platform::tray();
    if (state.mic_item) tray.set_label(*state.mic_item, selected ? "Mic: " + *selected : "Mic: System Default");
    if (!state.mic_menu) return;
    TrayMenuId menu = *state.mic_menu;
    // Each call clears and rebuilds the submenu: a System Default entry checked when nothing is
    // selected, then, only if devices exist, a separator and one checkable entry per device,
    // checked when its name equals the selection.
    tray.clear_menu(menu);
    auto choose = [](const std::string& label) { tray_select_microphone(label); };
    TrayItemSpec system_default = action_item(kSystemDefault, choose);
    system_default.checkable = true;
    system_default.checked = !selected;
    tray.add_item(menu, system_default);
    if (devices.empty()) return;
    tray.add_separator(menu);
    for (const auto& name : devices) {
        TrayItemSpec item = action_item(name, choose);
        item.checkable = true;
        item.checked = selected && *selected == name;
        tray.add_item(menu, item);
    }
}

void update_tray_recent_transcripts(const std::vector<std::string>& items) {
    auto state = snapshot();
    if (!state.built) return;
    auto& tray = platform::tray();
    // Loops over the three rows that were built, not over `items`. Rows past the end of `items`
    // get empty text, so they show the dash and are disabled; extra items are ignored.
    for (size_t i = 0; i < state.recent_items.size(); ++i) {
        bool enabled = false;
        std::string title =
            tray_recent_title(static_cast<int>(i + 1), i < items.size() ? items[i] : std::string(), &enabled);
        tray.set_label(state.recent_items[i], title);
        tray.set_enabled(state.recent_items[i], enabled);
    }
}

void tray_show_app() {
    auto* app = snapshot().app;
    // Nothing happens without a shell or a window named main; the show and focus results are
    // ignored.
    if (!app || !app->has_window("main")) return;
    (void)app->show_window("main");
    (void)app->focus_window("main");
}

void tray_copy_last() { copy_recent_logged(0, "tray: copy last failed: "); }

void tray_paste_last() {
    auto pasted = commands::paste_last_transcription();
    if (!pasted) log_line("tray: paste last failed: " + pasted.error());
}

// `index` is 0-based while the logged number is 1-based, matching the row titles.
void tray_copy_recent(size_t index) {
    copy_recent_logged(index, "tray: copy recent #" + std::to_string(index + 1) + " failed: ");
}

void tray_copy_recent_1() { tray_copy_recent(0); }
void tray_copy_recent_2() { tray_copy_recent(1); }
void tray_copy_recent_3() { tray_copy_recent(2); }

void tray_select_microphone(const std::string& title) {
    std::optional<std::string> choice;
    // The System Default text becomes an empty optional, which set_selected_mic receives as no
    // selection.
    if (title != kSystemDefault) choice = title;
    log_line("tray: selecting microphone " +
             (choice ? "Some(" + support::quoted_for_log(*choice) + ")" : std::string("None")));
    audio_stream::set_selected_mic(choice);
    // Rebuilding right after the change moves the check mark; the page then learns the choice as a
    // string, or null for System Default.
    update_tray_microphone_menu();
    if (auto* app = snapshot().app) app->emit("selected-microphone-changed", choice ? Json(*choice) : Json(nullptr));
}

void tray_quit() {
    if (auto* app = snapshot().app) app->exit(0);
}

}  // namespace voxtrel

namespace voxtrel::commands {

// Titles are computed and logged even before the menu is built; until then only the log line shows
// them.
void update_tray_info(const std::string& model_label, double wpm, uint64_t dictations, uint64_t words) {
    std::string model = tray_model_title(model_label);
    std::string speed = tray_wpm_title(wpm);
    std::string session = tray_session_title(dictations, words);
    auto state = snapshot();
    if (state.built) {
        auto& tray = platform::tray();
        if (state.model_item) tray.set_label(*state.model_item, model);
        if (state.wpm_item) tray.set_label(*state.wpm_item, speed);
        if (state.session_item) tray.set_label(*state.session_item, session);
    }
    log_line("tray: updated info — " + model + " | " + speed + " | " + session);
}

}  // namespace voxtrel::commands
