/*
 * Points the speech tests at the generated model files in a folder fixed at build time, names the
 * text each model is expected to produce, and makes synthetic audio for them. speech_like mixes
 * Gaussian noise with a 220 Hz tone sampled at 16 kHz, and to_floats scales 16-bit samples into
 * the range [-1, 1).
 */
#pragma once
// The generated speech models (tests/test_models) and audio to feed them. A test target that
// includes this calls voxtrel_use_test_models().
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

namespace voxtrel::testing {

inline std::filesystem::path test_models_dir() { return VOXTREL_TEST_MODELS_DIR; }
inline std::filesystem::path whisper_test_model() { return test_models_dir() / "ggml-tiny.bin"; }
inline std::filesystem::path silent_whisper_test_model() { return test_models_dir() / "ggml-silent.bin"; }
inline constexpr const char* kWhisperTestText = VOXTREL_TEST_WHISPER_TEXT;
inline std::filesystem::path transducer_test_model() { return test_models_dir() / "stt-parakeet"; }
inline constexpr const char* kTransducerTestText = "hello voxtrel";
inline std::filesystem::path canary_stand_in() { return test_models_dir() / "stt-canary"; }
inline std::filesystem::path moonshine_test_model() { return test_models_dir() / "stt-moonshine"; }
inline constexpr const char* kMoonshineTestText = "hello voxtrel";

// Loud, broadband 16-bit samples: the transducer hears speech in them.
inline std::vector<int16_t> speech_like(size_t n, uint32_t seed = 7) {
    // A fixed seed gives the same samples on every run, so a result that depends on the audio
    // repeats.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 6000.0);
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        // Noise with a standard deviation of 6000 plus a tone peaking at 8000 can pass the 16-bit
        // range; for example, 8000 plus four deviations of noise gives 32000, and a little more
        // overflows.
        double v = noise(rng) + 8000.0 * std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / 16000.0);
        // Clamping before the cast matters: converting a double outside the int16_t range is
        // undefined behaviour.
        out[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return out;
}

inline std::vector<float> to_floats(const std::vector<int16_t>& samples) {
    std::vector<float> out(samples.size());
    // Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5, so 32767 ends just below 1.0.
    for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
    return out;
}

}  // namespace voxtrel::testing
