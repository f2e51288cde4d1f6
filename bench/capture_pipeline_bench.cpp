// The capture pipeline's sample work: 60 s of 48 kHz stereo float converted to mono 16-bit (as
// the audio thread does it, buffer by buffer), then padded and resampled to 16 kHz (as the stop
// does it). Reports nanoseconds per input sample (one interleaved value).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio_stream/audio_stream.h"

namespace {

using namespace voxtrel::audio_stream;

constexpr uint32_t kRate = 48000;
constexpr uint16_t kChannels = 2;
constexpr size_t kFrames = size_t(kRate) * 60;
constexpr size_t kBufferFrames = 480;  // 10 ms buffers, as the sound server delivers them

std::vector<float> make_input() {
    std::vector<float> in(kFrames * kChannels);
    for (size_t i = 0; i < kFrames; ++i) {
        float v = 0.6f * std::sin(float(i) * 0.0523f);
        in[2 * i] = v;
        in[2 * i + 1] = -0.3f * v;
    }
    return in;
}

void Convert(benchmark::State& state, const std::vector<float>& in, std::vector<int16_t>& mono) {
    mono.clear();
    for (size_t at = 0; at < in.size(); at += kBufferFrames * kChannels) {
        size_t n = std::min(kBufferFrames * kChannels, in.size() - at);
        convert_f32_to_mono(std::span<const float>(in.data() + at, n), kChannels, mono);
    }
    benchmark::DoNotOptimize(mono.data());
    (void)state;
}

void BM_ConvertPadResample(benchmark::State& state) {
    const auto in = make_input();
    std::vector<int16_t> mono;
    mono.reserve(kFrames);
    for (auto _ : state) {
        Convert(state, in, mono);
        auto padded = pad_capture(mono, kRate);
        auto audio = resample_to_16k(padded, kRate);
        benchmark::DoNotOptimize(audio.data());
    }
    // Seconds per input sample; printed with an SI prefix ("2.4n" is 2.4 ns).
    state.counters["per_sample"] = benchmark::Counter(
        double(in.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConvertPadResample)->Unit(benchmark::kMillisecond);

void BM_ConvertOnly(benchmark::State& state) {
    const auto in = make_input();
    std::vector<int16_t> mono;
    mono.reserve(kFrames);
    for (auto _ : state) Convert(state, in, mono);
    // Seconds per input sample; printed with an SI prefix ("2.4n" is 2.4 ns).
    state.counters["per_sample"] = benchmark::Counter(
        double(in.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConvertOnly)->Unit(benchmark::kMillisecond);

void BM_PadResampleOnly(benchmark::State& state) {
    std::vector<int16_t> mono(kFrames, 1234);
    for (auto _ : state) {
        auto padded = pad_capture(mono, kRate);
        auto audio = resample_to_16k(padded, kRate);
        benchmark::DoNotOptimize(audio.data());
    }
    // Seconds per input sample; printed with an SI prefix ("2.4n" is 2.4 ns).
    state.counters["per_sample"] = benchmark::Counter(
        double(kFrames * kChannels), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PadResampleOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
