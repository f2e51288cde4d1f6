#pragma once
// The chosen microphone (in memory and in "selected_microphone.txt" of the models folder) and
// the input devices that can be chosen.
#include <optional>
#include <string>
#include <vector>

namespace voxtrel::audio_stream {

// The chosen device's name, or none for the system default.
std::optional<std::string> get_selected_mic();
// Stores the choice (untrimmed in memory; trimmed in the file, which is removed for none or a
// blank name). Never fails.
void set_selected_mic(std::optional<std::string> name);
// Names of the input devices whose name and default configuration can be read, sorted by bytes,
// each once. Empty when the device list cannot be read.
std::vector<std::string> get_input_devices();

}  // namespace voxtrel::audio_stream
