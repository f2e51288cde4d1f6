#pragma once
// Scripted capture for tests: a list of devices (names that may fail to read, configurations
// that may fail), a default device, and streams the test pushes buffers into and fails.
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/audio_input/audio_input.h"

namespace voxtrel::platform {

class FakeInputDevice : public InputDevice {
public:
    FakeInputDevice(support::Result<std::string> name, support::Result<StreamConfig> config)
        : name_(std::move(name)), config_(std::move(config)) {}
    support::Result<std::string> name() override { return name_; }
    support::Result<StreamConfig> default_config() override { return config_; }

private:
    support::Result<std::string> name_;
    support::Result<StreamConfig> config_;
};

class FakeAudioInput;

// What the test sees of one opened stream. Shared with the stream object, so it outlives it.
struct FakeStreamState {
    std::string device_name;  // empty when the device's name could not be read
    StreamConfig config;
    std::vector<std::string> calls;  // "play", "pause", in order
    bool playing = false;
    bool closed = false;
};

class FakeAudioInput : public AudioInput {
public:
    // Test side: the device list, in order, and which of them is the default (nullptr: none).
    std::shared_ptr<FakeInputDevice> add_device(support::Result<std::string> name, support::Result<StreamConfig> config,
                                                bool make_default = false);
    void set_default(std::shared_ptr<InputDevice> device);
    void set_list_error(std::optional<std::string> error);  // input_devices() fails with it
    void set_open_error(std::optional<std::string> error);  // open_input_stream fails with it
    void set_play_error(std::optional<std::string> error);  // play() fails with it

    // Streams opened so far (closed ones included), oldest first.
    std::vector<std::shared_ptr<FakeStreamState>> streams();
    // Delivers a buffer to the newest open, playing stream's data callback, on the calling
    // thread. False when there is no such stream.
    bool push(const AudioBuffer& buffer);
    // Convenience: `frames` frames of silence in the stream's own format and channel count.
    bool push_silence(size_t frames);
    // Calls the newest open stream's error callback (device lost). False when none is open.
    bool fail(const std::string& message);

    // AudioInput.
    support::Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override;
    std::shared_ptr<InputDevice> default_input_device() override;
    support::Result<std::unique_ptr<InputStream>> open_input_stream(InputDevice& device, const StreamConfig& config,
                                                                    DataCallback on_data,
                                                                    ErrorCallback on_error) override;

private:
    class Stream;
    struct Open {
        std::shared_ptr<FakeStreamState> state;
        DataCallback on_data;
        ErrorCallback on_error;
        int running = 0;  // callbacks in progress
    };
    friend class Stream;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<std::shared_ptr<InputDevice>> devices_;
    std::shared_ptr<InputDevice> default_;
    std::optional<std::string> list_error_, open_error_, play_error_;
    std::vector<std::shared_ptr<Open>> opens_;
};

}  // namespace voxtrel::platform
