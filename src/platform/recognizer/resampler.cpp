/*
 * Converts a stream of mono 16-bit samples from one rate to another with a Blackman-windowed sinc
 * kernel. The kernel is tabulated once in the constructor, and tap() reads it with linear
 * interpolation. process() appends input to a float history and calls produce(). produce() emits
 * every output whose kernel lies wholly inside the input received so far, then drops the history
 * no later output can reach. flush() emits the remaining outputs as if silence followed the input.
 * Equal rates bypass the filter and copy samples straight through.
 */
#include "platform/recognizer/resampler.h"

#include <algorithm>
#include <cmath>

namespace voxtrel::platform {
namespace {
constexpr int kTablePerSample = 256;   // kernel resolution: steps per input sample
constexpr double kZeroCrossings = 16;  // each side of the kernel
constexpr double kPi = 3.14159265358979323846;
}  // namespace

// A rate of 0 is taken as 1, so the ratios below never divide by zero.
Resampler::Resampler(uint32_t input_rate, uint32_t output_rate)
    : in_rate_(input_rate ? input_rate : 1), out_rate_(output_rate ? output_rate : 1) {
    // Pass band up to 92% of the lower Nyquist frequency, the rest is transition band.
    cutoff_ = 0.5 * std::min(1.0, double(out_rate_) / in_rate_) * 0.92;
    // Example: 48 kHz to 16 kHz gives a cutoff of 0.5 × 1/3 × 0.92 ≈ 0.1533 and a half width of 16
    // / 0.3067 ≈ 52.2 input samples. Upsampling keeps a cutoff of 0.46, which gives a half width
    // near 17.4.
    half_width_ = kZeroCrossings / (2 * cutoff_);
    // One entry per 1/256 of an input sample out to the half width, plus two, so tap() can read
    // table_[i + 1] anywhere inside the kernel. For 48 kHz to 16 kHz this is 13359 entries.
    size_t n = size_t(std::ceil(half_width_ * kTablePerSample)) + 2;
    table_.resize(n);
    for (size_t k = 0; k < n; ++k) {
        double d = double(k) / kTablePerSample;
        double x = d / half_width_;
        // Past the half width the window ends, so the kernel is zero there.
        if (x >= 1) {
            table_[k] = 0;
            continue;
        }
        double arg = 2 * cutoff_ * d;
        double sinc = arg == 0 ? 1.0 : std::sin(kPi * arg) / (kPi * arg);
        double window = 0.42 + 0.5 * std::cos(kPi * x) + 0.08 * std::cos(2 * kPi * x);  // Blackman
        // Scaled by 2 × cutoff so the taps at unit spacing sum to about 1 and a constant input
        // keeps its level.
        table_[k] = float(2 * cutoff_ * sinc * window);
    }
}

float Resampler::tap(double distance) const {
    double pos = std::fabs(distance) * kTablePerSample;
    size_t i = size_t(pos);
    // Positions at or past the last table pair lie outside the kernel and weigh nothing.
    if (i + 1 >= table_.size()) return 0;
    double frac = pos - double(i);
    return float(table_[i] + (table_[i + 1] - table_[i]) * frac);
}

void Resampler::process(std::span<const int16_t> input, std::vector<int16_t>& out) {
    // Equal rates copy straight through; the counters still advance, so next_out_ matches
    // received_.
    if (in_rate_ == out_rate_) {
        out.insert(out.end(), input.begin(), input.end());
        received_ += input.size();
        next_out_ = received_;
        return;
    }
    history_.reserve(history_.size() + input.size());
    for (int16_t s : input) history_.push_back(float(s));
    received_ += input.size();
    produce(out, false);
}

void Resampler::flush(std::vector<int16_t>& out) {
    if (in_rate_ == out_rate_) return;
    produce(out, true);
}

void Resampler::produce(std::vector<int16_t>& out, bool final) {
    // How many inputs on each side of an output's position the kernel can weigh; 53 for 48 kHz to
    // 16 kHz.
    const uint64_t reach = uint64_t(std::ceil(half_width_));
    for (;;) {
        // Output j sits at input position j × in / out, kept exact in integers.
        uint64_t whole = next_out_ * in_rate_ / out_rate_;
        // Example, 44.1 kHz to 16 kHz: output 1 sits at 44100 / 16000, which is whole 2 plus a
        // fraction of 12100 / 16000 = 0.75625.
        double t = double(whole) + double(next_out_ * in_rate_ % out_rate_) / out_rate_;
        if (final) {
            // When final, stop after ceil(received × out / in) outputs; 480 inputs at 48 kHz to 16
            // kHz give 160.
            if (next_out_ * in_rate_ >= received_ * out_rate_) break;
        } else if (whole + reach + 1 > received_) {
            break;  // the kernel's right side has not arrived yet
        }
        int64_t first = int64_t(whole) - int64_t(reach);
        int64_t last = int64_t(whole) + int64_t(reach) + 1;
        double acc = 0;
        // Starts at the first retained input. Negative positions are skipped, as if silence came
        // before the stream.
        for (int64_t i = std::max<int64_t>(first, int64_t(history_start_)); i <= last; ++i) {
            if (uint64_t(i) >= received_) break;  // silence after the end
            acc += history_[size_t(uint64_t(i) - history_start_)] * tap(t - double(i));
        }
        long v = std::lround(acc);
        // Rounded and clamped to the 16-bit range, since the filter's ripple can overshoot
        // full-scale input.
        out.push_back(int16_t(std::clamp<long>(v, -32768, 32767)));
        ++next_out_;
    }
    // Drop the input no later output can reach.
    uint64_t whole = next_out_ * in_rate_ / out_rate_;
    // Keeps reach + 1 inputs before the next output's whole position. In the example above, whole
    // 429 keeps inputs from 375 onwards and drops the first 375.
    uint64_t keep_from = whole > reach + 1 ? whole - reach - 1 : 0;
    if (keep_from > history_start_) {
        // Capped at the history size, for when a flush has carried next_out_ past the end of the
        // input.
        size_t drop = size_t(std::min<uint64_t>(keep_from - history_start_, history_.size()));
        history_.erase(history_.begin(), history_.begin() + drop);
        history_start_ += drop;
    }
}

}  // namespace voxtrel::platform
