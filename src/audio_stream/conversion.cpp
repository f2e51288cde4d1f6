// Buffer conversion to mono 16-bit (on the audio thread), padding and resampling of a finished
// recording. Every result is defined by scalar rules (float additions in order, truncation toward
// zero), so loops stay plain and the compiler may vectorise only what keeps them exact.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "audio_stream/conversion.h"
#include "support/log.h"

namespace voxtrel::audio_stream {
namespace {

// NaN is caught first, since clamp cannot order it. Negatives are scaled by 32768 and positives by
// 32767, so -1.0 gives -32768 and 1.0 gives 32767. Truncation goes toward zero, so 0.5 becomes
// 16383.5 and then 16383.
inline int16_t f32_sample(float v) {
    if (std::isnan(v)) return 0;
    v = std::clamp(v, -1.0f, 1.0f);
    float scaled = v < 0.0f ? v * 32768.0f : v * 32767.0f;
    // After the clamp the product lies in [-32768, 32767]: truncation cannot overflow.
    return static_cast<int16_t>(static_cast<int32_t>(scaled));
}

// Integer samples are summed in int32 and divided with integer truncation toward zero. For
// example, the stereo frame (3, -6) sums to -3 and gives -1.
template <class T, class ToInt>
void integer_to_mono(std::span<const T> data, uint16_t channels, std::vector<int16_t>& out, ToInt to_int) {
    // Channel counts of 0 and 1 both mean mono, so each input sample gives one output sample.
    if (channels <= 1) {
        for (T s : data) out.push_back(static_cast<int16_t>(to_int(s)));
        return;
    }
    size_t i = 0;
    const size_t n = data.size();
    for (; i + channels <= n; i += channels) {
        int32_t sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += to_int(data[i + c]);
        out.push_back(static_cast<int16_t>(sum / static_cast<int32_t>(channels)));
    }
    // A trailing partial frame is averaged over its own length. With 5 samples and 2 channels, the
    // fifth sample is divided by 1.
    if (i < n) {
        int32_t sum = 0;
        for (size_t k = i; k < n; ++k) sum += to_int(data[k]);
        out.push_back(static_cast<int16_t>(sum / static_cast<int32_t>(n - i)));
    }
}

// Room left in the buffer; logs once (after the caller unlocked) when the bound is reached.
size_t room_left(CaptureBuffer& b) { return b.samples.size() >= b.max_samples ? 0 : b.max_samples - b.samples.size(); }

// Callers call this only after their buffer lock is released, so the log write never runs under
// the lock.
void log_limit_reached() {
    support::log_line("audio_stream: recording reached " + std::to_string(kMaxRecordingSeconds) +
                      "s; later audio is not kept");
}

// With a live sender, the buffer is converted into a fresh chunk outside the lock, and
// append_mono_samples trims, stores and forwards it. Without one, it is converted straight into
// the shared buffer under the lock, and any overshoot is cut back. In both paths the limit is
// logged at most once per buffer, through limit_logged.
template <class Convert>
void append_input(Convert convert, const std::atomic<bool>& stop, SharedCaptureBuffer& buffer,
                  const LiveSender& sender) {
    // Once stop is set, every later device buffer is dropped before any conversion.
    if (stop.load(std::memory_order_relaxed)) return;
    if (sender) {
        SampleChunk chunk;
        convert(chunk);
        append_mono_samples(std::move(chunk), buffer, sender);
        return;
    }
    bool poisoned = false;
    bool log_limit = false;
    {
        auto b = buffer.lock(&poisoned);
        // If the lock is poisoned, this device buffer is dropped silently.
        if (poisoned) return;
        size_t room = room_left(*b);
        // A full buffer converts nothing. It only sets the flag, so that the first time produces a
        // log line.
        if (room == 0) {
            log_limit = !b->limit_logged;
            b->limit_logged = true;
        } else {
            size_t before = b->samples.size();
            convert(b->samples);
            // For example, with room 100 and a conversion that added 480 samples, the vector is
            // cut back to before + 100 and the other 380 samples are lost.
            if (b->samples.size() - before > room) {
                b->samples.resize(before + room);
                log_limit = !b->limit_logged;
                b->limit_logged = true;
            }
        }
    }
    if (log_limit) log_limit_reached();
}

}  // namespace

// The float frame is summed in order, divided by channels and then scaled. The stereo frame (0.5,
// 0.25) gives 0.375, then 12287.625, which truncates to 12287.
void convert_f32_to_mono(std::span<const float> data, uint16_t channels, std::vector<int16_t>& out) {
    if (channels <= 1) {
        for (float s : data) out.push_back(f32_sample(s));
        return;
    }
    size_t i = 0;
    const size_t n = data.size();
    for (; i + channels <= n; i += channels) {
        float sum = 0.0f;
        for (size_t c = 0; c < channels; ++c) sum += data[i + c];
        out.push_back(f32_sample(sum / static_cast<float>(channels)));
    }
    if (i < n) {
        float sum = 0.0f;
        for (size_t k = i; k < n; ++k) sum += data[k];
        out.push_back(f32_sample(sum / static_cast<float>(n - i)));
    }
}

void convert_i16_to_mono(std::span<const int16_t> data, uint16_t channels, std::vector<int16_t>& out) {
    integer_to_mono(data, channels, out, [](int16_t s) { return static_cast<int32_t>(s); });
}

// Unsigned samples are moved to signed by subtracting 32768, so 32768 maps to 0, 0 to -32768 and
// 65535 to 32767.
void convert_u16_to_mono(std::span<const uint16_t> data, uint16_t channels, std::vector<int16_t>& out) {
    integer_to_mono(data, channels, out, [](uint16_t s) { return static_cast<int32_t>(s) - 32768; });
}

// The converter lambda captures data by reference. That holds because append_input calls it before
// returning.
void append_f32_input(std::span<const float> data, uint16_t channels, const std::atomic<bool>& stop,
                      SharedCaptureBuffer& buffer, const LiveSender& sender) {
    append_input([&](std::vector<int16_t>& out) { convert_f32_to_mono(data, channels, out); }, stop, buffer, sender);
}

void append_i16_input(std::span<const int16_t> data, uint16_t channels, const std::atomic<bool>& stop,
                      SharedCaptureBuffer& buffer, const LiveSender& sender) {
    append_input([&](std::vector<int16_t>& out) { convert_i16_to_mono(data, channels, out); }, stop, buffer, sender);
}

void append_u16_input(std::span<const uint16_t> data, uint16_t channels, const std::atomic<bool>& stop,
                      SharedCaptureBuffer& buffer, const LiveSender& sender) {
    append_input([&](std::vector<int16_t>& out) { convert_u16_to_mono(data, channels, out); }, stop, buffer, sender);
}

// The chunk is cut to the room left under the lock, appended, and sent on only after the lock is
// released. When the lock is poisoned nothing is stored, but the chunk is still sent untrimmed.
void append_mono_samples(SampleChunk chunk, SharedCaptureBuffer& buffer, const LiveSender& sender) {
    if (chunk.empty()) return;
    bool log_limit = false;
    {
        bool poisoned = false;
        auto b = buffer.lock(&poisoned);
        if (!poisoned) {
            size_t room = room_left(*b);
            if (chunk.size() > room) {
                // The live recogniser hears what the recording keeps, no more.
                chunk.resize(room);
                log_limit = !b->limit_logged;
                b->limit_logged = true;
            }
            b->samples.insert(b->samples.end(), chunk.begin(), chunk.end());
        }
    }
    if (log_limit) log_limit_reached();
    // A chunk trimmed to nothing because the buffer is full is not sent, so the recogniser stops
    // at the same point as the recording.
    if (chunk.empty() || !sender) return;
    // A failed send only logs. That chunk never reaches the recogniser.
    if (!sender->send(std::move(chunk))) support::log_line("audio_stream: Apple Speech live channel closed");
}

// At 48000 Hz this gives 12000 leading zeros (0.25 s) and 72000 trailing zeros (1.5 s). The tail
// product is taken in 64 bits so a large rate cannot wrap.
std::vector<int16_t> pad_capture(std::span<const int16_t> samples, uint32_t rate) {
    const size_t lead = rate / 4;
    const size_t tail = static_cast<size_t>(static_cast<uint64_t>(rate) * 1500 / 1000);
    std::vector<int16_t> padded(lead + samples.size() + tail, 0);
    std::copy(samples.begin(), samples.end(), padded.begin() + static_cast<std::ptrdiff_t>(lead));
    return padded;
}

std::vector<int16_t> resample_to_16k(std::span<const int16_t> padded, uint32_t rate) {
    // A rate of 0 is copied unchanged as well, which avoids dividing by it below.
    if (rate == kTargetRate || rate == 0) return std::vector<int16_t>(padded.begin(), padded.end());
    // At 48000 Hz the ratio is 3, so 96000 input samples give 32000 output samples. At 44100 Hz it
    // is 2.75625, and 44100 samples give 16000.
    const double ratio = static_cast<double>(rate) / static_cast<double>(kTargetRate);
    const size_t len = padded.size();
    const size_t count = static_cast<size_t>(static_cast<double>(len) / ratio);
    std::vector<int16_t> audio;
    audio.reserve(count);
    for (size_t j = 0; j < count; ++j) {
        // At 44100 Hz, j = 1 gives pos 2.75625 and i = 2. The result is 0.24375 × padded[2] +
        // 0.75625 × padded[3].
        const double pos = ratio * static_cast<double>(j);
        const size_t i = static_cast<size_t>(pos);
        if (i + 1 < len) {
            const double frac = pos - static_cast<double>(i);
            const double v = (1.0 - frac) * padded[i] + frac * padded[i + 1];
            // Toward zero; |v| never exceeds the 16-bit range of its two neighbours.
            int32_t s = static_cast<int32_t>(v);
            audio.push_back(static_cast<int16_t>(std::clamp<int32_t>(s, -32768, 32767)));
        } else if (i < len) {
            audio.push_back(padded[i]);
        }
    }
    return audio;
}

}  // namespace voxtrel::audio_stream
