/*
 * Holds the process-wide opener in a constant-initialised slot and maps each settings pane to the
 * panel name the settings program takes.
 */
#include "platform/opener/opener.h"

#include "platform/layer_slot.h"

namespace voxtrel::platform {
namespace {
constinit LayerSlot<Opener> slot([] { return make_linux_opener(); });
}  // namespace

Opener& opener() { return slot.get(); }
void set_opener(std::shared_ptr<Opener> replacement) { slot.set(std::move(replacement)); }

const char* settings_panel_name(SettingsPane pane) {
    switch (pane) {
        case SettingsPane::sound:
        case SettingsPane::microphone:
            return "sound";  // input devices are chosen and enabled there
        case SettingsPane::privacy:
            return "privacy";
        case SettingsPane::accessibility:
            return "universal-access";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; it falls
    // back to the sound panel.
    return "sound";
}

}  // namespace voxtrel::platform
