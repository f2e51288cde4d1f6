#pragma once
// Opener for tests: records what would have been run.
#include <mutex>

#include "platform/opener/opener.h"

namespace voxtrel::platform {

class FakeOpener : public Opener {
public:
    struct Run {
        std::vector<std::string> argv;  // as the Linux opener would run it
        bool waited = false;
    };
    void open_and_wait(const std::string& target) override;
    support::Status open_detached(const std::string& target) override;
    bool open_settings_pane(SettingsPane pane, bool wait) override;

    std::vector<Run> runs();
    bool has_settings = true;  // false: open_settings_pane finds no settings program

private:
    std::mutex mutex_;
    std::vector<Run> runs_;
};

}  // namespace voxtrel::platform
