/*
 * Asks the system for microphone access, and probes capture by counting the frames a device
 * delivers. request_mic_impl reads the current status first and prompts only when it is undecided.
 * It then waits, up to a time limit, on a shared Rendezvous that the asynchronous answer fills.
 * probe_microphone_capture_impl finds the selected device by name or falls back to the default,
 * and opens a stream in that device's default config. It sleeps, destroys the stream, then reads
 * the frame counter that the stream's data callback filled. The page commands wrap these results
 * as JSON answers or errors.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio_stream/microphone.h"
#include "commands/commands.h"
#include "platform/audio_input/audio_input.h"
#include "platform/mic_permission/mic_permission.h"
#include "support/log.h"
#include "support/poison_lock.h"
#include "support/runtime.h"

namespace voxtrel::commands {

namespace {

using support::err;
using support::log_line;

// Upper bound on waiting for the user's answer to the prompt; once it passes without an answer,
// request_mic_impl returns false.
constexpr auto kRequestLimit = std::chrono::seconds(60);
// Floor for the probe's run time: a requested 50 ms runs for 100 ms, while 1200 ms runs as asked.
constexpr auto kShortestProbe = std::chrono::milliseconds(100);

// Where the permission answer meets the thread that waits for it. Both sides hold a reference,
// so an answer arriving after the wait gave up still finds it alive.
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable arrived;
    // granted means something only once sent is true; the callback sets both together under the
    // mutex.
    bool granted = false;
    bool sent = false;
};

bool accepted_format(platform::SampleFormat f) {
    return f == platform::SampleFormat::f32 || f == platform::SampleFormat::i16 || f == platform::SampleFormat::u16;
}

}  // namespace

bool request_mic_impl(std::chrono::milliseconds limit) {
    auto& permission = platform::mic_permission();
    auto status = permission.authorization_status();
    if (!status) return false;
    // Statuses 1 to 3 answer without a prompt, and only 3 counts as granted. Any other value goes
    // on to request_access.
    if (*status >= 1 && *status <= 3) return *status == 3;  // already decided: no prompt
    auto rendezvous = std::make_shared<Rendezvous>();
    // The callback captures the shared_ptr, so the Rendezvous stays alive until both the waiter
    // and the callback let go of it.
    bool asked = permission.request_access([rendezvous](bool granted) {
        std::lock_guard<std::mutex> l(rendezvous->mutex);
        rendezvous->granted = granted;
        rendezvous->sent = true;
        rendezvous->arrived.notify_all();
    });
    // When the request could not be made, no answer will come, so there is nothing to wait for.
    if (!asked) return false;
    std::unique_lock<std::mutex> l(rendezvous->mutex);
    // The predicate covers spurious wakeups and an answer sent before the wait began. On timeout,
    // granted is still false.
    rendezvous->arrived.wait_for(l, limit, [&] { return rendezvous->sent; });
    return rendezvous->granted;
}

bool request_mic_impl() { return request_mic_impl(kRequestLimit); }

bool request_mic_permission_internal() {
    // The flag lives on the heap and the job captures it by copy, so the job writes to the same
    // bool this function reads after get().
    auto granted = std::make_shared<bool>(false);
    try {
        auto done = support::spawn_blocking([granted] { *granted = request_mic_impl(); });
        // Waiting here makes the call synchronous; any exception from spawning or from the job
        // ends in false.
        done.get();
    } catch (...) {
        return false;
    }
    return *granted;
}

support::Result<uint64_t> probe_microphone_capture_impl(std::chrono::milliseconds duration) {
    auto& input = platform::audio_input();
    auto selected = audio_stream::get_selected_mic();
    std::shared_ptr<platform::InputDevice> device;
    // A selected name is matched exactly against each device's readable name, and a device whose
    // name cannot be read is skipped. A failed listing falls back to the default, the same as a
    // name that matched nothing.
    if (selected) {
        if (auto devices = input.input_devices()) {
            for (auto& d : devices.value()) {
                auto name = d->name();
                if (name && name.value() == *selected) {
                    device = d;
                    break;
                }
            }
        }
        if (!device) {
            log_line("mic probe: selected device '" + *selected + "' not found, falling back to default");
            device = input.default_input_device();
        }
    } else {
        device = input.default_input_device();
    }
    if (!device) return err("No microphone input device found");

    auto name = device->name();
    log_line("mic probe: device=" + (name ? name.value() : std::string()));
    auto config = device->default_config();
    if (!config) return err("No default microphone config: " + config.error());
    const auto& c = config.value();
    log_line(std::string("mic probe: sample_format=") + platform::sample_format_name(c.format) +
             " sample_rate=" + std::to_string(c.sample_rate) + " channels=" + std::to_string(c.channels));

    auto counter = std::make_shared<support::PoisonLock<uint64_t>>(0);
    // Frames are counted in the config's channel units, and a zero channel count divides by 1
    // instead. A 480-frame buffer with 2 channels on a 2-channel config adds 480.
    uint64_t divisor = c.channels == 0 ? 1 : c.channels;
    if (!accepted_format(c.format)) {
        return err(std::string("Unsupported microphone sample format: ") + platform::sample_format_name(c.format));
    }
    // The callback holds its own copy of the counter pointer, so the count stays alive for as long
    // as the stream may call it. A poisoned lock drops that buffer's count.
    auto on_data = [counter, divisor](const platform::AudioBuffer& buffer) {
        bool poisoned = false;
        auto guard = counter->lock(&poisoned);
        if (poisoned) return;
        *guard += static_cast<uint64_t>(buffer.frames) * buffer.channels / divisor;
    };
    auto on_error = [](const std::string& message) { log_line("mic probe: stream error: " + message); };
    auto stream = input.open_input_stream(*device, platform::StreamConfig{c.channels, c.sample_rate, c.format}, on_data,
                                          on_error);
    if (!stream) return err("Failed to build microphone probe stream: " + stream.error());
    if (auto started = stream.value()->play(); !started) {
        return err("Failed to start microphone probe stream: " + started.error());
    }
    std::this_thread::sleep_for(std::max(duration, std::chrono::milliseconds(kShortestProbe)));
    stream.value().reset();  // capture stops; no callback runs after this

    uint64_t frames = 0;
    {
        bool poisoned = false;
        auto guard = counter->lock(&poisoned);
        frames = *guard;
    }
    log_line("mic probe: captured " + std::to_string(frames) + " frames");
    // A stream that started but delivered nothing is reported as an error, not as a count of 0.
    if (frames == 0) return err("Microphone probe started but captured no frames");
    return frames;
}

dispatch::Answer check_mic_permission_command(const dispatch::Call&) {
    return Json(audio_stream::check_mic_permission());
}

dispatch::Answer request_mic_permission_command(const dispatch::Call&) {
    // The dispatcher already runs this on the blocking pool.
    try {
        return Json(request_mic_impl());
    } catch (...) {
        return Json(false);
    }
}

dispatch::Answer test_microphone_capture_command(const dispatch::Call&) {
    // The page's capture test listens for 1.2 s and answers with the frame count or the probe's
    // error message.
    auto frames = probe_microphone_capture_impl(std::chrono::milliseconds(1200));
    if (!frames) return support::err(frames.error());
    return Json(frames.value());
}

}  // namespace voxtrel::commands
