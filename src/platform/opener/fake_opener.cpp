/*
 * Records each open request as the argument vector the Linux opener would run, plus whether it
 * waited, without starting any process; runs() returns a copy taken under the lock.
 */
#include "platform/opener/fake_opener.h"

#include "support/log.h"

namespace voxtrel::platform {

void FakeOpener::open_and_wait(const std::string& target) {
    std::lock_guard<std::mutex> l(mutex_);
    runs_.push_back({{"xdg-open", target}, true});
}

support::Status FakeOpener::open_detached(const std::string& target) {
    std::lock_guard<std::mutex> l(mutex_);
    runs_.push_back({{"xdg-open", target}, false});
    return {};
}

bool FakeOpener::open_settings_pane(SettingsPane pane, bool wait) {
    std::lock_guard<std::mutex> l(mutex_);
    if (!has_settings) {
        // Gives the same log line and false result as the Linux opener when no settings program
        // exists, and records nothing.
        support::log_line(std::string("opener: no settings program for the ") + settings_panel_name(pane) +
                          " pane on this desktop");
        return false;
    }
    runs_.push_back({{"gnome-control-center", settings_panel_name(pane)}, wait});
    return true;
}

std::vector<FakeOpener::Run> FakeOpener::runs() {
    std::lock_guard<std::mutex> l(mutex_);
    return runs_;
}

}  // namespace voxtrel::platform
