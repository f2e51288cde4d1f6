// The on-device recogniser on Debian's test recordings, in one run:
//  - real-time factor (decode time / audio time) at the model's 16 kHz and at a 48 kHz
//    microphone rate (resampled by the layer), every recording's audio queued at once;
//  - the start of a recognition: the time from the end of the audio to the final text for a
//    recognition started right after the last one delivered its text, against the same
//    recognition started after a pause of 2 s (longer than any load in the background), in
//    turns. A ratio near 1 means a recognition never waits for anything the last one left
//    behind (a model to load). The very first recognition of the process is left out.
//   build/bench/recognizer_bench [ROUNDS]    (default 5)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/recognizer/recognizer.h"

namespace {

using voxtrel::platform::AudioBufferRequest;
using voxtrel::platform::RecognitionEvent;
using Clock = std::chrono::steady_clock;

const std::string kData = VOXTREL_SPEECH_TESTDATA;

// 16-bit mono samples of a raw file, or of a WAV file's "data" chunk.
std::vector<int16_t> load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    if (bytes.compare(0, 4, "RIFF") == 0) {
        size_t pos = 12;
        while (pos + 8 <= bytes.size()) {
            uint32_t size;
            std::memcpy(&size, bytes.data() + pos + 4, 4);
            if (bytes.compare(pos, 4, "data") == 0) {
                start = pos + 8;
                break;
            }
            pos += 8 + size;
        }
    }
    std::vector<int16_t> samples((bytes.size() - start) / 2);
    std::memcpy(samples.data(), bytes.data() + start, samples.size() * 2);
    return samples;
}

std::vector<int16_t> upsample(const std::vector<int16_t>& in, uint32_t factor) {
    std::vector<int16_t> out(in.size() * factor);
    for (size_t i = 0; i < out.size(); ++i) {
        size_t k = i / factor;
        double frac = double(i % factor) / factor;
        double next = k + 1 < in.size() ? in[k + 1] : in[k];
        out[i] = int16_t(std::lround((1 - frac) * in[k] + frac * next));
    }
    return out;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Recognition {
    std::string text;
    double decode_ms = 0;  // from the start of the task to the final text, all audio queued at once
};

Recognition recognise(const std::vector<int16_t>& audio, uint32_t rate) {
    auto recognizer = voxtrel::platform::speech_recognition().recognizer("en-US");
    auto request = std::make_shared<AudioBufferRequest>();
    size_t chunk = rate / 10;
    for (size_t off = 0; off < audio.size(); off += chunk)
        (void)request->append(std::span<const int16_t>(audio).subspan(off, std::min(chunk, audio.size() - off)), rate);
    request->end_audio();
    auto done = std::make_shared<std::promise<std::string>>();
    auto t0 = Clock::now();
    auto task = recognizer->start_task(request, [done](const RecognitionEvent& e) {
        if (e.error) done->set_value("error: " + *e.error);
        else if (e.result && e.result->is_final) done->set_value(e.result->best_transcription);
    });
    if (!task) return {"error: " + task.error()};
    Recognition r{done->get_future().get()};
    r.decode_ms = ms_between(t0, Clock::now());
    return r;
}

struct Stats {
    double min, median, max;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}
void print(const char* what, const Stats& s, const char* unit) {
    std::printf("  %-34s min %8.3f  median %8.3f  max %8.3f %s\n", what, s.min, s.median, s.max, unit);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const char* files[] = {"goforward.raw", "librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
                           "librivox/sense_and_sensibility_01_austen_64kb-0880.wav",
                           "librivox/sense_and_sensibility_01_austen_64kb-0890.wav"};
    auto first = load(kData + "/goforward.raw");
    if (first.empty()) {
        std::fprintf(stderr, "cannot read goforward.raw\n");
        return 1;
    }
    recognise(first, 16000);  // the process's first recognition loads the model: not measured

    std::printf("real-time factor (decode time / audio time), %d rounds\n", rounds);
    for (const char* f : files) {
        auto audio16 = load(kData + "/" + f);
        if (audio16.empty()) {
            std::fprintf(stderr, "cannot read %s\n", f);
            return 1;
        }
        double seconds = double(audio16.size()) / 16000;
        for (uint32_t rate : {16000u, 48000u}) {
            auto audio = rate == 16000 ? audio16 : upsample(audio16, 3);
            std::vector<double> rtf;
            std::string text;
            for (int i = 0; i < rounds; ++i) {
                auto r = recognise(audio, rate);
                rtf.push_back(r.decode_ms / 1000 / seconds);
                text = r.text;
            }
            std::string what = std::string(f).substr(std::string(f).rfind('/') + 1) + " @" + std::to_string(rate);
            print(what.c_str(), stats(rtf), "");
            std::printf("    \"%s\"\n", text.c_str());
        }
    }

    // The start of a recognition: the same short recording right after the last one, and after a
    // pause, in turns.
    std::vector<double> right_after, after_pause, ratio;
    recognise(first, 16000);
    for (int i = 0; i < std::max(rounds, 5); ++i) {
        double now = recognise(first, 16000).decode_ms;  // follows the last one at once
        std::this_thread::sleep_for(std::chrono::seconds(2));
        double paused = recognise(first, 16000).decode_ms;
        right_after.push_back(now);
        after_pause.push_back(paused);
        ratio.push_back(now / paused);
    }
    std::printf("start of a recognition (goforward.raw, task start to final text)\n");
    print("right after the last one", stats(right_after), "ms");
    print("after a 2 s pause (reference)", stats(after_pause), "ms");
    print("ratio right after / after pause", stats(ratio), "(aim: about 1)");
    return 0;
}
