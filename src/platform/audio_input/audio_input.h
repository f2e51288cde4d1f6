#pragma once
// Microphone capture: input devices, the default device and its stream configuration, and
// input streams with a data callback and an error callback. The Linux implementation
// (pulse_audio_input.cpp) talks to the PulseAudio server; FakeAudioInput (fake_audio_input.h)
// is scripted by tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace voxtrel::platform {

enum class SampleFormat { f32, i16, u16, i32, other };

struct StreamConfig {
    uint16_t channels = 1;
    uint32_t sample_rate = 48000;
    SampleFormat format = SampleFormat::f32;
};

// One buffer of interleaved samples in the stream's format. `data` holds `frames * channels`
// samples of the stream's SampleFormat.
struct AudioBuffer {
    const void* data = nullptr;
    size_t frames = 0;
    uint16_t channels = 1;
    SampleFormat format = SampleFormat::f32;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    // The device's display name; an error when it cannot be read.
    virtual support::Result<std::string> name() = 0;
    virtual support::Result<StreamConfig> default_config() = 0;
};

class InputStream {
public:
    virtual ~InputStream() = default;  // closes; waits for a running callback to return
    virtual support::Status play() = 0;
    virtual support::Status pause() = 0;
};

using DataCallback = std::function<void(const AudioBuffer&)>;
using ErrorCallback = std::function<void(const std::string& message)>;  // e.g. device lost

class AudioInput {
public:
    virtual ~AudioInput() = default;
    virtual support::Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() = 0;
    virtual std::shared_ptr<InputDevice> default_input_device() = 0;  // nullptr: none
    // Callbacks run on the audio thread, never after the returned stream is destroyed.
    virtual support::Result<std::unique_ptr<InputStream>> open_input_stream(InputDevice& device,
                                                                            const StreamConfig& config,
                                                                            DataCallback on_data,
                                                                            ErrorCallback on_error) = 0;
};

// The error of a call that the sound server did not answer in time (a stopped or hung server):
// every wait on the server gives up after a few seconds with this text.
inline constexpr const char* kSoundServerNoAnswer = "The sound server did not answer within 3 seconds";

// The process-wide implementation: PulseAudio unless a test installed another.
AudioInput& audio_input();
void set_audio_input(std::shared_ptr<AudioInput> replacement);  // nullptr restores PulseAudio

}  // namespace voxtrel::platform

namespace voxtrel::platform {

// Short name of a sample format as logs show it: "F32", "I16", "U16", "I32", "other".
const char* sample_format_name(SampleFormat format);

}  // namespace voxtrel::platform
