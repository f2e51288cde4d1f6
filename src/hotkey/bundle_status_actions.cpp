// The permissions page's two actions; apart from the status so that the status can be used
// without the hotkey monitor and the opener.
#include "hotkey/bundle_status.h"
#include "hotkey/hotkey.h"
#include "platform/opener/opener.h"

namespace voxtrel::hotkey {

support::Status reveal_app_in_finder() {
    auto folder = app_folder_to_reveal(current_executable());
    if (!folder) return support::err("Failed to open the file manager: the program's folder is unknown");
    auto started = platform::opener().open_detached(folder->string());
    if (!started) return support::err("Failed to open the file manager: " + started.error());
    return {};
}

void open_accessibility_settings() {
    (void)check_accessibility(true);
    (void)platform::opener().open_settings_pane(platform::SettingsPane::accessibility, false);
}

}  // namespace voxtrel::hotkey
