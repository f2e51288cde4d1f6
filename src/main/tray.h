#pragma once
// The status item in the desktop's tray and its menu.
#include <cstdint>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "platform/shell/shell.h"

namespace voxtrel {

// Builds the item and its menu; once, from the setup hook, on the main thread.
void setup_tray(platform::Shell* app);
// Retitles the microphone row and rebuilds the microphone submenu.
void update_tray_microphone_menu();
// Retitles the three recent rows from `items` (newest first). Callable from any thread.
void update_tray_recent_transcripts(const std::vector<std::string>& items);

// Title texts (pure).
std::string tray_model_title(const std::string& model_label);
std::string tray_wpm_title(double wpm);
std::string tray_session_title(uint64_t dictations, uint64_t words);
std::string tray_recent_title(int n, const std::string& text, bool* enabled = nullptr);

// Menu actions.
void tray_show_app();
void tray_copy_last();
void tray_paste_last();
void tray_copy_recent(size_t index);
void tray_copy_recent_1();
void tray_copy_recent_2();
void tray_copy_recent_3();
void tray_select_microphone(const std::string& title);
void tray_quit();

}  // namespace voxtrel

namespace voxtrel::main {
// The page command that retitles the model, speed and session rows.
dispatch::Answer update_tray_info_command(const dispatch::Call& call);
}  // namespace voxtrel::main

namespace voxtrel::commands {
void update_tray_info(const std::string& model_label, double wpm, uint64_t dictations, uint64_t words);
}  // namespace voxtrel::commands
