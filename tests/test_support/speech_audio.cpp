/*
 * Loads test recordings as 16-bit samples from the speech test data folder, either from a raw file
 * or from a WAV file's data chunk. It converts the sample rate by linear interpolation and reduces
 * text to lowercase words joined by single spaces, for comparing transcripts. A file that cannot
 * be read records a GoogleTest failure and gives an empty vector instead of throwing.
 */
#include "test_support/speech_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>

namespace voxtrel::testing {

std::string speech_testdata_dir() { return VOXTREL_SPEECH_TESTDATA; }

std::vector<int16_t> read_raw_recording(const std::string& name) {
    std::string path = speech_testdata_dir() + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path << " (package pocketsphinx-testdata)";
        return {};
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(uint16_t(uint8_t(bytes[2 * i])) | uint16_t(uint8_t(bytes[2 * i + 1])) << 8);
    return samples;
}

std::vector<int16_t> read_wav_recording(const std::string& name) {
    std::string path = speech_testdata_dir() + "/" + name;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
               uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
    };
    if (bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0) {
        // Walks the RIFF chunks from offset 12; each chunk is a 4-byte id and a 4-byte
        // little-endian size, followed by its body, and the next header lies 8 + size further on.
        // The first "data" chunk is decoded and no format chunk is read, so its samples are taken
        // as 16-bit little-endian.
        for (size_t at = 12; at + 8 <= bytes.size(); at += 8 + u32(at + 4)) {
            if (bytes.compare(at, 4, "data") != 0) continue;
            // A data size that claims more than the file holds is cut to the bytes actually
            // present.
            size_t size = std::min<size_t>(u32(at + 4), bytes.size() - at - 8);
            std::vector<int16_t> samples(size / 2);
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] =
                    int16_t(uint16_t(uint8_t(bytes[at + 8 + 2 * i])) | uint16_t(uint8_t(bytes[at + 9 + 2 * i])) << 8);
            return samples;
        }
    }
    ADD_FAILURE() << "cannot read the WAV recording " << path << " (package pocketsphinx-testdata)";
    return {};
}

std::vector<int16_t> to_rate(const std::vector<int16_t>& samples, uint32_t from, uint32_t to) {
    if (samples.empty()) return {};
    // The count scales by to/from, so 16000 samples taken from 16000 Hz to 8000 Hz give 8000.
    // Output j sits at input position j*from/to and blends its two neighbours by the fraction:
    // going from 8000 to 16000 Hz, j = 3 lands at 1.5, halfway between samples[1] and samples[2].
    // Past the end, the last sample is repeated.
    size_t count = size_t(uint64_t(samples.size()) * to / from);
    std::vector<int16_t> out(count);
    for (size_t j = 0; j < count; ++j) {
        double pos = double(j) * from / to;
        size_t i = size_t(pos);
        double frac = pos - double(i);
        double next = i + 1 < samples.size() ? samples[i + 1] : samples[i];
        out[j] = int16_t(std::lround((1 - frac) * samples[i] + frac * next));
    }
    return out;
}

std::string normalized_words(const std::string& text) {
    std::istringstream in(text);
    std::string word, out;
    while (in >> word) {
        // Passing the byte through uint8_t keeps tolower's argument non-negative for bytes above
        // 127.
        for (char& c : word) c = char(std::tolower(uint8_t(c)));
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

}  // namespace voxtrel::testing
