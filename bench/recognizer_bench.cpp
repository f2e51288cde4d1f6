// The on-device recogniser on Debian's test recordings, in one run:
//  - real-time factor (decode time / audio time) at the model's 16 kHz and at a 48 kHz
//    microphone rate (resampled by the layer), every recording's audio queued at once;
//  - the start of a recognition: the time from the end of the audio to the final text for a
//    recognition started right after the last one delivered its text, against the same
//    recognition started after a pause of 2 s (longer than any load in the background), in
//    turns. A ratio near 1 means a recognition never waits for anything the last one left
//    behind (a model to load). The very first recognition of the process is left out.
//  - the memory the resident decoder holds: the process's resident anonymous memory after its first
//    recognition, less before it. `build/bench/recognizer_bench memory` prints only that figure
//    (in KiB), for bench/idle_memory_bench.sh.
//   build/bench/recognizer_bench [ROUNDS]    (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "test_support/memory.h"
#include "platform/recognizer/recognizer.h"

namespace {

using namespace voxtrel::bench;
using voxtrel::platform::AudioBufferRequest;
using voxtrel::platform::RecognitionEvent;

const std::string kData = VOXTREL_SPEECH_TESTDATA;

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

void print(const char* what, const Spread& s, const char* unit) {
    std::printf("  %-34s min %8.3f  median %8.3f  max %8.3f %s\n", what, s.min, s.median, s.max, unit);
}

}  // namespace

int main(int argc, char** argv) {
    bool memory_only = argc > 1 && std::string(argv[1]) == "memory";
    int rounds = argc > 1 && !memory_only ? std::max(1, std::atoi(argv[1])) : 5;
    const char* files[] = {"goforward.raw", "librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
                           "librivox/sense_and_sensibility_01_austen_64kb-0880.wav",
                           "librivox/sense_and_sensibility_01_austen_64kb-0890.wav"};
    auto first = load_samples(kData + "/goforward.raw");
    if (first.empty()) {
        std::fprintf(stderr, "cannot read goforward.raw\n");
        return 1;
    }
    int64_t before = voxtrel::testing::status_kib("RssAnon");
    recognise(first, 16000);  // the process's first recognition loads the model: not timed
    int64_t decoder_kib = voxtrel::testing::status_kib("RssAnon") - before;
    if (memory_only) {
        std::printf("%lld\n", static_cast<long long>(decoder_kib));
        return 0;
    }
    std::printf("resident decoder: %lld KiB of anonymous memory\n", static_cast<long long>(decoder_kib));

    std::printf("real-time factor (decode time / audio time), %d rounds\n", rounds);
    for (const char* f : files) {
        auto audio16 = load_samples(kData + "/" + f);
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
            print(what.c_str(), spread(rtf), "");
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
    print("right after the last one", spread(right_after), "ms");
    print("after a 2 s pause (reference)", spread(after_pause), "ms");
    print("ratio right after / after pause", spread(ratio), "(aim: about 1)");
    return 0;
}
