#include "platform/recognizer/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace voxtrel::platform {
namespace {

std::vector<int16_t> sine(double hz, uint32_t rate, size_t count, double amplitude = 10000) {
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate)));
    return out;
}

std::vector<int16_t> convert(const std::vector<int16_t>& in, uint32_t from, uint32_t to, size_t chunk) {
    Resampler r(from, to);
    std::vector<int16_t> out;
    for (size_t off = 0; off < in.size(); off += chunk)
        r.process(std::span<const int16_t>(in).subspan(off, std::min(chunk, in.size() - off)), out);
    r.flush(out);
    return out;
}

// RMS of the signal away from its two ends (where the kernel meets silence).
double rms_inner(const std::vector<int16_t>& v, size_t margin) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = margin; i + margin < v.size(); ++i, ++n) sum += double(v[i]) * v[i];
    return n ? std::sqrt(sum / n) : 0;
}

class ResamplerRates : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ResamplerRates, SpeechBandPassesAndHighToneIsRemoved) {
    const uint32_t rate = GetParam();
    const size_t n = rate;  // one second
    // 1 kHz lies in the speech band: kept, at the same phase and amplitude.
    auto out = convert(sine(1000, rate, n), rate, 16000, 441);
    EXPECT_EQ(out.size(), size_t((uint64_t(n) * 16000 + rate - 1) / rate));
    auto expected = sine(1000, 16000, out.size());
    double err = 0;
    size_t count = 0;
    for (size_t i = 200; i + 200 < out.size(); ++i, ++count) err += std::pow(double(out[i]) - expected[i], 2);
    EXPECT_LT(std::sqrt(err / count), 10000 * 0.01);
    // A tone above the new Nyquist frequency must not fold back into the band.
    if (rate > 16000) {
        auto high = convert(sine(0.45 * rate, rate, n), rate, 16000, 1000);
        EXPECT_LT(rms_inner(high, 200), 10000 * 0.01);
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceRates, ResamplerRates, ::testing::Values(44100u, 48000u, 22050u, 8000u));

TEST(Resampler, ChunkingDoesNotChangeTheOutput) {
    auto in = sine(440, 44100, 30000);
    for (size_t i = 0; i < in.size(); i += 7) in[i] = int16_t(in[i] / 2 + int(i % 5000));  // not a pure tone
    auto whole = convert(in, 44100, 16000, in.size());
    for (size_t chunk : {1u, 13u, 441u, 4096u}) EXPECT_EQ(convert(in, 44100, 16000, chunk), whole) << chunk;
}

TEST(Resampler, SameRatePassesSamplesThrough) {
    std::vector<int16_t> in = {1, -2, 32767, -32768, 0};
    EXPECT_EQ(convert(in, 16000, 16000, 2), in);
}

TEST(Resampler, LoudInputSaturatesInsteadOfWrapping) {
    // A full-scale 100 Hz square wave: the low-pass overshoots beyond the 16-bit range at each edge.
    std::vector<int16_t> in(48000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = (i / 240) % 2 ? -32768 : 32767;
    auto out = convert(in, 48000, 16000, 480);
    size_t saturated = 0;
    for (size_t k = 0; k < out.size(); ++k) {
        size_t phase = k % 80;  // 80 output samples per half period
        if (phase < 3 || phase > 77 || k < 80) continue;
        EXPECT_EQ(out[k] > 0, in[3 * k] > 0) << "sign flipped at " << k;
        saturated += out[k] == 32767 || out[k] == -32768;
    }
    EXPECT_GT(saturated, 0u);
}

}  // namespace
}  // namespace voxtrel::platform
