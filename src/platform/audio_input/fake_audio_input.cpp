/*
 * Lets tests script microphone capture: they add devices, set errors for listing, opening and
 * play, and then drive audio by hand. Each opened stream is an Open record holding its callbacks,
 * a running count and a shared FakeStreamState that tests read back through streams(). push,
 * push_silence and fail pick the newest suitable stream under mutex_, raise its running count, and
 * invoke the callback with the lock released. A Stream's destructor marks its state closed and
 * waits on idle_ until running is zero, so no callback runs after the stream is gone.
 */
#include "platform/audio_input/fake_audio_input.h"

#include <cstring>

namespace voxtrel::platform {

class FakeAudioInput::Stream : public InputStream {
public:
    Stream(FakeAudioInput* owner, std::shared_ptr<Open> open) : owner_(owner), open_(std::move(open)) {}
    // Marking closed first keeps push and fail from choosing this stream again; the wait then
    // covers a callback already under way, which runs without mutex_ held.
    ~Stream() override {
        std::unique_lock<std::mutex> l(owner_->mutex_);
        open_->state->closed = true;
        open_->state->playing = false;
        owner_->idle_.wait(l, [&] { return open_->running == 0; });
    }
    support::Status play() override {
        std::lock_guard<std::mutex> l(owner_->mutex_);
        open_->state->calls.push_back("play");
        // The call is recorded even when play fails, and a failed play leaves playing as it was.
        if (owner_->play_error_) return support::err(*owner_->play_error_);
        open_->state->playing = true;
        return {};
    }
    support::Status pause() override {
        std::lock_guard<std::mutex> l(owner_->mutex_);
        open_->state->calls.push_back("pause");
        open_->state->playing = false;
        return {};
    }

private:
    FakeAudioInput* owner_;
    std::shared_ptr<Open> open_;
};

std::shared_ptr<FakeInputDevice> FakeAudioInput::add_device(support::Result<std::string> name,
                                                            support::Result<StreamConfig> config, bool make_default) {
    auto device = std::make_shared<FakeInputDevice>(std::move(name), std::move(config));
    std::lock_guard<std::mutex> l(mutex_);
    devices_.push_back(device);
    if (make_default) default_ = device;
    return device;
}

void FakeAudioInput::set_default(std::shared_ptr<InputDevice> device) {
    std::lock_guard<std::mutex> l(mutex_);
    default_ = std::move(device);
}

void FakeAudioInput::set_list_error(std::optional<std::string> error) {
    std::lock_guard<std::mutex> l(mutex_);
    list_error_ = std::move(error);
}

void FakeAudioInput::set_open_error(std::optional<std::string> error) {
    std::lock_guard<std::mutex> l(mutex_);
    open_error_ = std::move(error);
}

void FakeAudioInput::set_play_error(std::optional<std::string> error) {
    std::lock_guard<std::mutex> l(mutex_);
    play_error_ = std::move(error);
}

std::vector<std::shared_ptr<FakeStreamState>> FakeAudioInput::streams() {
    std::lock_guard<std::mutex> l(mutex_);
    std::vector<std::shared_ptr<FakeStreamState>> out;
    for (auto& o : opens_) out.push_back(o->state);
    return out;
}

// Picks the newest open stream that is playing and not closed; false when there is none. on_data
// runs unlocked, so it may call back into the fake without deadlock, while the raised running
// count holds off the stream's destructor.
bool FakeAudioInput::push(const AudioBuffer& buffer) {
    std::shared_ptr<Open> target;
    {
        std::lock_guard<std::mutex> l(mutex_);
        for (auto it = opens_.rbegin(); it != opens_.rend(); ++it) {
            if (!(*it)->state->closed && (*it)->state->playing) {
                target = *it;
                break;
            }
        }
        if (!target) return false;
        ++target->running;
    }
    target->on_data(buffer);
    std::lock_guard<std::mutex> l(mutex_);
    --target->running;
    idle_.notify_all();
    return true;
}

bool FakeAudioInput::push_silence(size_t frames) {
    StreamConfig config;
    {
        std::lock_guard<std::mutex> l(mutex_);
        bool found = false;
        for (auto it = opens_.rbegin(); it != opens_.rend(); ++it) {
            if (!(*it)->state->closed && (*it)->state->playing) {
                config = (*it)->state->config;
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    // i16 and u16 samples take 2 bytes, the others 4: 10 frames of stereo i16 make 10 * 2 * 2 = 40
    // zero bytes.
    size_t width = config.format == SampleFormat::i16 || config.format == SampleFormat::u16 ? 2 : 4;
    std::vector<unsigned char> bytes(frames * config.channels * width, 0);
    // All-zero bytes are silence for f32 and i16; u16 silence is its midpoint, so every odd byte,
    // the high byte of a sample on a little-endian host, gets 0x80.
    if (config.format == SampleFormat::u16) {
        for (size_t i = 1; i < bytes.size(); i += 2) bytes[i] = 0x80;  // 0x8000: the u16 midpoint
    }
    AudioBuffer buffer{bytes.data(), frames, config.channels, config.format};
    // The lock was released after copying the config, so push chooses its stream afresh.
    return push(buffer);
}

bool FakeAudioInput::fail(const std::string& message) {
    std::shared_ptr<Open> target;
    {
        std::lock_guard<std::mutex> l(mutex_);
        for (auto it = opens_.rbegin(); it != opens_.rend(); ++it) {
            // Unlike push, a paused stream can also fail; it is stopped before its error callback
            // runs, so later pushes skip it.
            if (!(*it)->state->closed) {
                target = *it;
                break;
            }
        }
        if (!target) return false;
        ++target->running;
        target->state->playing = false;  // a lost device delivers nothing more
    }
    // An empty error callback is skipped, yet the running count still makes the destructor wait
    // until this call ends.
    if (target->on_error) target->on_error(message);
    std::lock_guard<std::mutex> l(mutex_);
    --target->running;
    idle_.notify_all();
    return true;
}

support::Result<std::vector<std::shared_ptr<InputDevice>>> FakeAudioInput::input_devices() {
    std::lock_guard<std::mutex> l(mutex_);
    if (list_error_) return support::err(*list_error_);
    return devices_;
}

std::shared_ptr<InputDevice> FakeAudioInput::default_input_device() {
    std::lock_guard<std::mutex> l(mutex_);
    return default_;
}

support::Result<std::unique_ptr<InputStream>> FakeAudioInput::open_input_stream(InputDevice& device,
                                                                                const StreamConfig& config,
                                                                                DataCallback on_data,
                                                                                ErrorCallback on_error) {
    auto name = device.name();
    std::lock_guard<std::mutex> l(mutex_);
    if (open_error_) return support::err(*open_error_);
    // A set open error wins over the format check; of the formats, only f32, i16 and u16 open.
    if (config.format != SampleFormat::f32 && config.format != SampleFormat::i16 &&
        config.format != SampleFormat::u16) {
        return support::err("The sample format is not supported by the device");
    }
    auto open = std::make_shared<Open>();
    open->state = std::make_shared<FakeStreamState>();
    // A device whose name cannot be read still opens, with an empty device_name.
    open->state->device_name = name.ok() ? name.value() : "";
    open->state->config = config;
    open->on_data = std::move(on_data);
    open->on_error = std::move(on_error);
    opens_.push_back(open);
    // The stream keeps a plain pointer to this fake, so the fake must outlive every stream it has
    // opened.
    return std::unique_ptr<InputStream>(std::make_unique<Stream>(this, open));
}

}  // namespace voxtrel::platform
