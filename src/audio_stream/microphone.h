#pragma once
// The chosen microphone (in memory and in "selected_microphone.txt" of the models folder), the
// input devices that can be chosen, and the permission to record.
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace voxtrel::audio_stream {

// The chosen device's name, or none for the system default.
std::optional<std::string> get_selected_mic();
// Stores the choice (untrimmed in memory; trimmed in the file, which is removed for none or a
// blank name). Never fails.
void set_selected_mic(std::optional<std::string> name);
// Names of the input devices whose name and default configuration can be read, sorted by bytes,
// each once. Empty when the device list cannot be read.
std::vector<std::string> get_input_devices();
// The same, but a sound server that did not answer in time is an error (the list would only
// look empty).
support::Result<std::vector<std::string>> read_input_devices();

// Microphone permission: one of "not_determined", "restricted", "denied", "authorized", "unknown".
// Logs the sound server's answer, or that it was not reachable and the default device decided.
std::string check_mic_permission();
std::string mic_status_name(int authorization);

}  // namespace voxtrel::audio_stream
