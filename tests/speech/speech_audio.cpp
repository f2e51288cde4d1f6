/*
 * Audio and text helpers for the speech tests. They read raw 16-bit little-endian recordings from
 * the test data folder, resample them by linear interpolation, and reduce transcripts to lowercase
 * words separated by single spaces for comparison.
 */
#include "speech/speech_audio.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>

namespace voxtrel::testing {

// VOXTREL_SPEECH_TESTDATA is a macro supplied at build time.
std::string speech_testdata_dir() { return VOXTREL_SPEECH_TESTDATA; }

std::vector<int16_t> read_raw_recording(const std::string& name) {
    std::string path = speech_testdata_dir() + "/" + name;
    std::ifstream in(path, std::ios::binary);
    // A missing file records a non-fatal failure and returns no samples, so the calling test keeps
    // running.
    if (!in) {
        ADD_FAILURE() << "cannot read " << path << " (package pocketsphinx-testdata)";
        return {};
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A trailing odd byte is dropped. Bytes are read low first, so 0x34 then 0x12 gives 0x1234.
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(uint16_t(uint8_t(bytes[2 * i])) | uint16_t(uint8_t(bytes[2 * i + 1])) << 8);
    return samples;
}

std::vector<int16_t> to_rate(const std::vector<int16_t>& samples, uint32_t from, uint32_t to) {
    if (samples.empty()) return {};
    // The product is taken in 64 bits so it cannot overflow; 48000 samples at 48000→16000 give
    // 16000.
    size_t count = size_t(uint64_t(samples.size()) * to / from);
    std::vector<int16_t> out(count);
    for (size_t j = 0; j < count; ++j) {
        // Each output index is mapped back into the input. From 8000 to 16000, j=1 gives pos 0.5,
        // the mean of samples 0 and 1; at the end the last sample is repeated.
        double pos = double(j) * from / to;
        size_t i = size_t(pos);
        double frac = pos - double(i);
        double next = i + 1 < samples.size() ? samples[i + 1] : samples[i];
        out[j] = int16_t(std::lround((1 - frac) * samples[i] + frac * next));
    }
    return out;
}

// Splits on whitespace and lowercases ASCII bytes only; punctuation stays attached to its word.
std::string normalized_words(const std::string& text) {
    std::istringstream in(text);
    std::string word, out;
    while (in >> word) {
        for (char& c : word) c = char(std::tolower(uint8_t(c)));
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

}  // namespace voxtrel::testing
