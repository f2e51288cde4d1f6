#pragma once
// Streaming rate conversion of mono 16-bit audio (the recogniser's models want 16 kHz, the
// microphone delivers 44.1 or 48 kHz). A windowed-sinc low-pass keeps what lies above the new
// Nyquist frequency from folding back into the speech band, which plain interpolation would do.
#include <cstdint>
#include <span>
#include <vector>

namespace voxtrel::platform {

class Resampler {
public:
    Resampler(uint32_t input_rate, uint32_t output_rate);
    uint32_t input_rate() const { return in_rate_; }
    // Appends to `out` every output sample the input received so far determines.
    void process(std::span<const int16_t> input, std::vector<int16_t>& out);
    // Appends the rest, as if silence followed; the total output is then
    // ceil(inputs × output_rate / input_rate) samples.
    void flush(std::vector<int16_t>& out);

private:
    void produce(std::vector<int16_t>& out, bool final);
    float tap(double distance) const;

    uint32_t in_rate_, out_rate_;
    double cutoff_;      // in cycles per input sample
    double half_width_;  // of the kernel, in input samples
    std::vector<float> table_;
    std::vector<float> history_;  // input samples from absolute index history_start_
    uint64_t history_start_ = 0;
    uint64_t received_ = 0;
    uint64_t next_out_ = 0;
};

}  // namespace voxtrel::platform
