// Conversion of capture buffers to mono 16-bit, padding, and resampling to 16 kHz.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio_stream/conversion.h"
#include "test_support/temp_dir.h"

namespace voxtrel::audio_stream {
namespace {

std::vector<int16_t> f32(std::vector<float> data, uint16_t channels) {
    std::vector<int16_t> out;
    convert_f32_to_mono(data, channels, out);
    return out;
}
std::vector<int16_t> i16(std::vector<int16_t> data, uint16_t channels) {
    std::vector<int16_t> out;
    convert_i16_to_mono(data, channels, out);
    return out;
}
std::vector<int16_t> u16(std::vector<uint16_t> data, uint16_t channels) {
    std::vector<int16_t> out;
    convert_u16_to_mono(data, channels, out);
    return out;
}

TEST(Conversion, FloatSamplesAndFrameMeans) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> data;
        uint16_t channels;
        std::vector<int16_t> expected;
    } cases[] = {
        {{-1.0f, 1.0f, 0.5f, -0.5f, 0.0f}, 1, {-32768, 32767, 16383, -16384, 0}},
        {{2.0f, -3.0f, inf, -inf}, 1, {32767, -32768, 32767, -32768}},  // clamped first
        {{nan}, 1, {0}},
        {{0.5f, -0.5f}, 2, {0}},
        {{1.0f, 1.0f}, 2, {32767}},
        {{-1.0f, -1.0f}, 2, {-32768}},
        {{nan, 1.0f, inf, -inf}, 2, {0, 0}},              // a NaN anywhere in the frame, or inf + -inf
        {{0.25f, 0.25f, 0.25f, 0.5f}, 3, {8191, 16383}},  // short last frame: mean of what it holds
        {{0.1f, 0.2f, 0.3f}, 0, {3276, 6553, 9830}},      // channel count 0 counts as mono
    };
    for (const auto& c : cases) EXPECT_EQ(f32(c.data, c.channels), c.expected);
}

TEST(Conversion, FloatMeanAddsInOrderInSinglePrecision) {
    // In float, in this order, 1e8 + 1 loses the 1: the sum is 0.5 and the mean 0.125 (4095).
    // A double or reordered sum would give 1.5 / 4 = 0.375 (12287).
    EXPECT_EQ(f32({1e8f, 1.0f, -1e8f, 0.5f}, 4), std::vector<int16_t>{4095});
}

TEST(Conversion, SignedAndUnsignedFrameMeans) {
    EXPECT_EQ(i16({1, 2}, 2), std::vector<int16_t>{1});
    EXPECT_EQ(i16({-1, -2}, 2), std::vector<int16_t>{-1});                                     // toward zero, not floor
    EXPECT_EQ(i16({32767, 32767, -32768, -32768}, 2), (std::vector<int16_t>{32767, -32768}));  // 32-bit sum
    EXPECT_EQ(i16({10, 20, 30, 40, 50}, 2), (std::vector<int16_t>{15, 35, 50}));  // five samples: three out
    EXPECT_EQ(i16({-7, 8}, 1), (std::vector<int16_t>{-7, 8}));
    EXPECT_EQ(u16({0, 32768, 65535}, 1), (std::vector<int16_t>{-32768, 0, 32767}));
    EXPECT_EQ(u16({32767, 32766}, 2), std::vector<int16_t>{-1});  // (-1 + -2) / 2 toward zero
    EXPECT_EQ(u16({65535, 65535, 0}, 2), (std::vector<int16_t>{32767, -32768}));
}

TEST(Padding, LeadAndTailByRate) {
    struct Case {
        uint32_t rate;
        size_t lead, tail;
    } cases[] = {
        {16000, 4000, 24000}, {48000, 12000, 72000}, {44100, 11025, 66150}, {22050, 5512, 33075}, {11025, 2756, 16537},
    };
    for (const auto& c : cases) {
        std::vector<int16_t> samples(10, 7);
        auto padded = pad_capture(samples, c.rate);
        ASSERT_EQ(padded.size(), c.lead + 10 + c.tail) << c.rate;
        EXPECT_EQ(padded[c.lead - 1], 0);
        EXPECT_EQ(padded[c.lead], 7);
        EXPECT_EQ(padded[c.lead + 9], 7);
        EXPECT_EQ(padded[c.lead + 10], 0);
    }
}

TEST(Resampling, SixteenKilohertzIsCopied) {
    std::vector<int16_t> recording(16000);
    for (size_t i = 0; i < recording.size(); ++i) recording[i] = static_cast<int16_t>(i % 2000 - 1000);
    auto padded = pad_capture(recording, 16000);
    auto audio = resample_to_16k(padded, 16000);
    ASSERT_EQ(audio.size(), 44000u);
    EXPECT_EQ(audio, padded);
}

TEST(Resampling, FortyEightKilohertzTakesEveryThirdSample) {
    std::vector<int16_t> padded(3001);
    for (size_t i = 0; i < padded.size(); ++i) padded[i] = static_cast<int16_t>((i * 37) % 65536 - 32768);
    auto audio = resample_to_16k(padded, 48000);
    ASSERT_EQ(audio.size(), 1000u);  // 3001 / 3 toward zero
    for (size_t j = 0; j < audio.size(); ++j) ASSERT_EQ(audio[j], padded[3 * j]) << j;
}

TEST(Resampling, InterpolationTruncatesTowardZero) {
    // 24 kHz: ratio 1.5, output 1 sits halfway between inputs 1 and 2.
    EXPECT_EQ(resample_to_16k(std::vector<int16_t>{0, 0, -1}, 24000), (std::vector<int16_t>{0, 0}));  // -0.5 → 0
    EXPECT_EQ(resample_to_16k(std::vector<int16_t>{0, 5, 0}, 24000), (std::vector<int16_t>{0, 2}));   // 2.5 → 2
    // 17.6 kHz: ratio 1.1, output 1 is 0.9 × in[1] + 0.1 × in[2].
    EXPECT_EQ(resample_to_16k(std::vector<int16_t>{0, 2, 11}, 17600)[1], 2);     // 2.9 → 2
    EXPECT_EQ(resample_to_16k(std::vector<int16_t>{0, -2, -11}, 17600)[1], -2);  // -2.9 → -2
    // Extremes interpolate without overflow.
    EXPECT_EQ(resample_to_16k(std::vector<int16_t>{32767, 32767, 32767}, 24000), (std::vector<int16_t>{32767, 32767}));
    EXPECT_EQ(resample_to_16k(std::vector<int16_t>{-32768, -32768, -32768}, 24000),
              (std::vector<int16_t>{-32768, -32768}));
}

TEST(Resampling, LastPositionWithoutRightNeighbourTakesTheSample) {
    // 8 kHz: ratio 0.5; j = 2 lands on index 1, the last sample, which has no neighbour.
    EXPECT_EQ(resample_to_16k(std::vector<int16_t>{10, 20}, 8000), (std::vector<int16_t>{10, 15, 20, 20}));
    EXPECT_TRUE(resample_to_16k(std::vector<int16_t>{}, 44100).empty());
}

TEST(Resampling, FortyFourOneKilohertz) {
    std::vector<int16_t> recording(44100, 1000);
    auto padded = pad_capture(recording, 44100);
    ASSERT_EQ(padded.size(), 11025u + 44100u + 66150u);
    auto audio = resample_to_16k(padded, 44100);
    // ratio 2.75625: 121275 / 2.75625 = 44000 exactly.
    ASSERT_EQ(audio.size(), 44000u);
    // Output 4000 sits at 11025.0, the first recorded sample; output 3999 at 11022.24375,
    // between two lead zeros; output 4001 at 11027.75625, inside the recording.
    EXPECT_EQ(audio[3999], 0);
    EXPECT_EQ(audio[4000], 1000);
    EXPECT_EQ(audio[4001], 1000);
    std::vector<int16_t> ramp(100);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 100);
    auto r = resample_to_16k(ramp, 44100);
    ASSERT_EQ(r.size(), 36u);  // 100 / 2.75625 = 36.28
    EXPECT_EQ(r[1], 275);      // pos 2.75625: 0.24375 × 200 + 0.75625 × 300 = 275.625 → 275
    EXPECT_EQ(r[35], 9646);    // pos 96.46875: 96 × 100 + 0.46875 × 100 = 9646.875 → 9646
}

}  // namespace
}  // namespace voxtrel::audio_stream
