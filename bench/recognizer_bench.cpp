// Real-time factor of the on-device recogniser (decode time / audio time) on Debian's test
// recordings, at the model's 16 kHz and at a 48 kHz microphone rate (resampled by the layer),
// and the start of a recognition: start_ms after a pause (its decoder was loaded meanwhile) and
// right after the last one ended (it waits for that load).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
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

struct Recognition {
    std::string text;
    double start_s = 0;   // start_task: taking a loaded decoder, or loading one
    double decode_s = 0;  // from the first block to the final text
};

Recognition recognise(const std::vector<int16_t>& audio, uint32_t rate) {
    auto recognizer = voxtrel::platform::speech_recognition().recognizer("en-US");
    auto request = std::make_shared<AudioBufferRequest>();
    auto done = std::make_shared<std::promise<std::string>>();
    auto t0 = std::chrono::steady_clock::now();
    auto task = recognizer->start_task(request, [done](const RecognitionEvent& e) {
        if (e.error) done->set_value("error: " + *e.error);
        else if (e.result && e.result->is_final) done->set_value(e.result->best_transcription);
    });
    if (!task) return {"error: " + task.error()};
    auto t1 = std::chrono::steady_clock::now();
    size_t chunk = rate / 10;
    for (size_t off = 0; off < audio.size(); off += chunk)
        (void)request->append(std::span<const int16_t>(audio).subspan(off, std::min(chunk, audio.size() - off)), rate);
    request->end_audio();
    Recognition r{done->get_future().get()};
    auto t2 = std::chrono::steady_clock::now();
    r.start_s = std::chrono::duration<double>(t1 - t0).count();
    r.decode_s = std::chrono::duration<double>(t2 - t1).count();
    return r;
}

// Every recognition has a decoder of its own; the one it will use is loaded while the user is
// not speaking (after the previous recognition). Pause long enough for that, as a user does.
void pause_between_dictations() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

void BM_RealTimeFactor(benchmark::State& state, std::string file, uint32_t rate) {
    auto audio = load(kData + "/" + file);
    if (audio.empty()) {
        state.SkipWithError(("cannot read " + file).c_str());
        return;
    }
    double seconds_of_audio = double(audio.size()) / 16000;
    if (rate != 16000) audio = upsample(audio, rate / 16000);
    recognise(audio, rate);  // the first recognition loads the model: not measured
    Recognition last;
    double busy = 0, starting = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pause_between_dictations();
        state.ResumeTiming();
        last = recognise(audio, rate);
        busy += last.decode_s;
        starting += last.start_s;
    }
    state.counters["rtf"] = busy / state.iterations() / seconds_of_audio;
    state.counters["start_ms"] = 1000 * starting / state.iterations();
    state.counters["audio_s"] = seconds_of_audio;
    state.SetLabel(last.text);
}

// What a recognition costs to start when the one before it has just ended: the decoder it gets
// is still being loaded.
void BM_StartRightAfterTheLast(benchmark::State& state) {
    auto audio = load(kData + "/goforward.raw");
    recognise(audio, 16000);
    double starting = 0;
    for (auto _ : state) starting += recognise(audio, 16000).start_s;
    state.counters["start_ms"] = 1000 * starting / state.iterations();
}

const char* kFiles[] = {"goforward.raw", "librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
                        "librivox/sense_and_sensibility_01_austen_64kb-0880.wav",
                        "librivox/sense_and_sensibility_01_austen_64kb-0890.wav"};

int registered = [] {
    for (const char* f : kFiles)
        for (uint32_t rate : {16000u, 48000u})
            benchmark::RegisterBenchmark((std::string("RealTimeFactor/") + f + "/" + std::to_string(rate)).c_str(),
                                         BM_RealTimeFactor, std::string(f), rate)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3);
    benchmark::RegisterBenchmark("StartRightAfterTheLast", BM_StartRightAfterTheLast)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
