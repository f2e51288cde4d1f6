#include "audio_stream/microphone.h"

#include <algorithm>

#include "model_manager/models_folder.h"
#include "platform/audio_input/audio_input.h"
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
        if (*guard) return **guard;
    }
    auto stored = model_manager::read_setting_file(kSelectedMicFile, "audio_stream");
    if (!stored) return std::nullopt;
    std::string name(support::trim(*stored));
    if (name.empty()) return std::nullopt;
    return name;
}

void set_selected_mic(std::optional<std::string> name) {
    auto guard = lock_selected_mic();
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
    auto devices = platform::audio_input().input_devices();
    if (!devices) return {};
    std::vector<std::string> names;
    for (auto& device : devices.value()) {
        auto name = device->name();
        if (!name) continue;
        if (!device->default_config()) continue;
        names.push_back(std::move(name.value()));
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace voxtrel::audio_stream
