/*
 * The chosen microphone is kept in a process-wide locked optional, backed by a setting file in the
 * models folder. The file also lists the devices the platform audio layer can record from and
 * reports the recording permission. get_selected_mic prefers the in-memory value and otherwise
 * reads and trims the file. set_selected_mic updates memory and the file together, under the same
 * lock. The device list keeps only devices with a readable name and default configuration.
 */
#include "audio_stream/microphone.h"

#include <algorithm>

#include "model_manager/models_folder.h"
#include "platform/audio_input/audio_input.h"
#include "platform/mic_permission/mic_permission.h"
#include "support/log.h"
#include "support/poison_lock.h"
#include "support/unicode.h"

namespace voxtrel::audio_stream {

namespace {

constexpr const char* kSelectedMicFile = "selected_microphone.txt";

// Empty: nothing chosen in this run (the file decides) or the system default chosen.
support::PoisonLock<std::optional<std::string>> SELECTED_MIC;

auto lock_selected_mic() { return SELECTED_MIC.lock_recovering("audio_stream: SELECTED_MIC"); }

}  // namespace

std::optional<std::string> get_selected_mic() {
    {
        auto guard = lock_selected_mic();
        // Memory holds a value only after set_selected_mic was called with a name. Otherwise the
        // stored file decides.
        if (*guard) return **guard;
    }
    auto stored = model_manager::read_setting_file(kSelectedMicFile, "audio_stream");
    if (!stored) return std::nullopt;
    // A file that is blank after trimming means the system default.
    std::string name(support::trim(*stored));
    if (name.empty()) return std::nullopt;
    return name;
}

void set_selected_mic(std::optional<std::string> name) {
    auto guard = lock_selected_mic();
    // The trimmed copy is taken before name is moved into memory. A name of only spaces is kept
    // untrimmed in memory, but it removes the file.
    std::string trimmed = name ? std::string(support::trim(*name)) : std::string();
    *guard = std::move(name);
    // Failures leave the file as it was; memory already holds the choice.
    if (!trimmed.empty()) {
        (void)model_manager::write_setting_file(kSelectedMicFile, trimmed);
    } else {
        (void)model_manager::remove_setting_file(kSelectedMicFile);
    }
}

std::vector<std::string> get_input_devices() {
    auto names = read_input_devices();
    if (!names) return {};
    return std::move(names.value());
}

// Only a failure whose message contains kSoundServerNoAnswer becomes an error. Any other listing
// failure gives an empty list.
support::Result<std::vector<std::string>> read_input_devices() {
    auto devices = platform::audio_input().input_devices();
    if (!devices) {
        if (devices.error().find(platform::kSoundServerNoAnswer) != std::string::npos)
            return support::err(devices.error());
        return std::vector<std::string>{};
    }
    std::vector<std::string> names;
    for (auto& device : devices.value()) {
        auto name = device->name();
        if (!name) continue;
        // Devices with no readable default configuration are left out, because start_stream needs
        // one to open them.
        if (!device->default_config()) continue;
        names.push_back(std::move(name.value()));
    }
    // std::string sorts by bytes, and unique then removes adjacent equal names, so two devices
    // sharing a name appear once.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Codes 0 to 3 map to the four known states, and any other value maps to "unknown".
std::string mic_status_name(int authorization) {
    switch (authorization) {
        case 0:
            return "not_determined";
        case 1:
            return "restricted";
        case 2:
            return "denied";
        case 3:
            return "authorized";
        default:
            return "unknown";
    }
}

std::string check_mic_permission() {
    auto status = platform::mic_permission().authorization_status();
    if (status) {
        std::string name = mic_status_name(*status);
        support::log_line("check_mic_permission: sound server status=" + std::to_string(*status) + " (" + name + ")");
        return name;
    }
    support::log_line("check_mic_permission: sound server not reachable; falling back to the default input device");
    // When the status cannot be read, having a default input device counts as "authorized".
    return platform::audio_input().default_input_device() ? "authorized" : "unknown";
}

}  // namespace voxtrel::audio_stream
