// The structure check of a whisper model file beside the library's own load of the same file,
// in turns: min / median / max of each, the ratio of the medians (check / load), and the bytes
// each read (the process's read counter), so a check that read the weights again would show.
// Run by hand on the largest generated model: bench/whisper_file_check_bench.sh BUILD_DIR.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/regular_file.h"
#include "whisper.h"
#include "whisper_engine/model_file.h"
#include "whisper_engine/whisper_params.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes this process has read through read() and its kin so far.
long long bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

struct Sample {
    double ms = 0;
    long long bytes = 0;
};

void print(const char* name, std::vector<Sample> samples) {
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
    std::printf("%-6s min %9.3f ms  median %9.3f ms  max %9.3f ms  read %lld bytes\n", name, samples.front().ms,
                samples[samples.size() / 2].ms, samples.back().ms, samples[samples.size() / 2].bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL.bin [ROUNDS]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 9;
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    std::vector<Sample> checks, loads;
    for (int round = 0; round <= rounds; ++round) {  // round 0 warms the page cache
        Sample check;
        long long before = bytes_read();
        auto start = Clock::now();
        {
            auto file = voxtrel::support::open_regular_file(argv[1]);
            if (!file || !*file) return std::fprintf(stderr, "cannot open %s\n", argv[1]), 1;
            if (auto ok = voxtrel::whisper_engine::check_model_file(**file); !ok)
                return std::fprintf(stderr, "refused: %s\n", ok.error().c_str()), 1;
        }
        check.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        check.bytes = bytes_read() - before;

        Sample load;
        before = bytes_read();
        start = Clock::now();
        whisper_context* ctx =
            whisper_init_from_file_with_params_no_state(argv[1], voxtrel::whisper_engine::context_params());
        load.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        load.bytes = bytes_read() - before;
        if (!ctx) return std::fprintf(stderr, "the library did not load %s\n", argv[1]), 1;
        whisper_free(ctx);
        if (round > 0) {
            checks.push_back(check);
            loads.push_back(load);
        }
    }
    std::ifstream size_of(argv[1], std::ios::binary | std::ios::ate);
    std::printf("model %s: %lld bytes, %d rounds\n", argv[1], static_cast<long long>(size_of.tellg()), rounds);
    print("check", checks);
    print("load", loads);
    auto median = [](std::vector<Sample> v) {
        std::sort(v.begin(), v.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
        return v[v.size() / 2].ms;
    };
    std::printf("check / load (medians): %.4f\n", median(checks) / median(loads));
    return 0;
}
