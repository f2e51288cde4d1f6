#pragma once
// Recordings for the speech tests: Debian's pocketsphinx-testdata (16 kHz, 16-bit mono, raw).
#include <cstdint>
#include <string>
#include <vector>

namespace voxtrel::testing {

std::string speech_testdata_dir();
// The samples of a raw recording; empty (with a test failure) when it cannot be read.
std::vector<int16_t> read_raw_recording(const std::string& name);
// The samples of a 16-bit PCM WAV recording's "data" chunk; empty (with a test failure) when it
// cannot be read.
std::vector<int16_t> read_wav_recording(const std::string& name);
// Linear interpolation to another rate, as a microphone running at that rate would deliver it.
std::vector<int16_t> to_rate(const std::vector<int16_t>& samples, uint32_t from, uint32_t to);
// Lower case, words separated by single blanks.
std::string normalized_words(const std::string& text);

}  // namespace voxtrel::testing
