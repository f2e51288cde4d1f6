#pragma once
// The sample arithmetic of a recording: the capture buffer, the conversion of each device buffer
// to mono 16-bit (on the audio thread), and the padding and resampling of a finished recording.
// A library of its own (voxtrel_audio_stream_samples), so its tests link none of the engines.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "apple_speech/live_recognition.h"
#include "support/channel.h"
#include "support/poison_lock.h"

namespace voxtrel::audio_stream {

// ---- Capture buffer ---------------------------------------------------------------------------

inline constexpr size_t kReservedSamples = 2'880'000;  // 60 s at 48 kHz
// A recording keeps at most this much audio: above the hotkey's 900 s hold limit plus its late
// stop, debounce and tail, so a hotkey recording never loses audio to it.
inline constexpr uint32_t kMaxRecordingSeconds = 910;

struct CaptureBuffer {
    std::vector<int16_t> samples;   // mono, at the session's rate
    size_t max_samples = SIZE_MAX;  // appends stop here
    bool limit_logged = false;
};
using SharedCaptureBuffer = support::PoisonLock<CaptureBuffer>;
using SampleChunk = apple_speech::SampleChunk;
using LiveSender = std::shared_ptr<support::Channel<SampleChunk>>;

// ---- Conversion to mono 16-bit (the data callbacks) ---------------------------------------------
// `channels` 0 or 1: each sample on its own; otherwise frames of `channels` samples (the last
// frame may be short), each giving its mean. Results are appended to `out`.

void convert_f32_to_mono(std::span<const float> data, uint16_t channels, std::vector<int16_t>& out);
void convert_i16_to_mono(std::span<const int16_t> data, uint16_t channels, std::vector<int16_t>& out);
void convert_u16_to_mono(std::span<const uint16_t> data, uint16_t channels, std::vector<int16_t>& out);

// One buffer from the audio thread: nothing once `stop` is set; otherwise converted and appended
// to `buffer` (and, with a live sender, also sent on).
void append_f32_input(std::span<const float> data, uint16_t channels, const std::atomic<bool>& stop,
                      SharedCaptureBuffer& buffer, const LiveSender& sender);
void append_i16_input(std::span<const int16_t> data, uint16_t channels, const std::atomic<bool>& stop,
                      SharedCaptureBuffer& buffer, const LiveSender& sender);
void append_u16_input(std::span<const uint16_t> data, uint16_t channels, const std::atomic<bool>& stop,
                      SharedCaptureBuffer& buffer, const LiveSender& sender);
void append_mono_samples(SampleChunk chunk, SharedCaptureBuffer& buffer, const LiveSender& sender);

// ---- Finished recording -------------------------------------------------------------------------

inline constexpr uint32_t kTargetRate = 16000;

// rate / 4 zeros, the samples, rate * 1500 / 1000 zeros.
std::vector<int16_t> pad_capture(std::span<const int16_t> samples, uint32_t rate);
// Linear interpolation to 16 kHz, converted toward zero; a copy when `rate` is 16000.
std::vector<int16_t> resample_to_16k(std::span<const int16_t> padded, uint32_t rate);

}  // namespace voxtrel::audio_stream
