#pragma once
// Hands URLs and settings panes to the desktop. The Linux implementation runs `xdg-open` (or the
// desktop's settings program) from an argument vector, never through a shell; FakeOpener
// (fake_opener.h) records the argument vectors for tests.
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace voxtrel::platform {

enum class SettingsPane {
    sound,       // input and output devices
    microphone,  // where the microphone is enabled and chosen
    privacy,
    accessibility,
};

class Opener {
public:
    virtual ~Opener() = default;
    // Runs `xdg-open target` and waits for it to exit, at most about 2 s; a child still running
    // after that is reaped in the background. The outcome is not reported.
    virtual void open_and_wait(const std::string& target) = 0;
    // Runs `xdg-open target` and returns at once (the child is reaped in the background). The
    // error is the system's text when the program cannot be started; what it does later is not
    // looked at.
    virtual support::Status open_detached(const std::string& target) = 0;
    // Opens the desktop's settings pane; false (and one log line) when this desktop has none.
    // `wait` as in open_and_wait, else as in open_detached.
    virtual bool open_settings_pane(SettingsPane pane, bool wait) = 0;
};

// The process-wide opener: the Linux one unless a test installed another.
Opener& opener();
void set_opener(std::shared_ptr<Opener> replacement);  // nullptr restores the Linux one

// The settings program's panel name for a pane ("sound", "privacy", ...).
const char* settings_panel_name(SettingsPane pane);

// Linux implementation with its programs named (tests point them at scripts).
std::shared_ptr<Opener> make_linux_opener(std::string open_program = "xdg-open",
                                          std::string settings_program = "gnome-control-center");

}  // namespace voxtrel::platform
