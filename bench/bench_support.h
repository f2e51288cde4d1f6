#pragma once
// What the hand-run benchmarks share: timing, the median and spread of a run, the test
// recordings' samples, and the bare libcurl POST that our loopback clients are measured against.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace voxtrel::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Spread {
    double min, median, max;
};
inline Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// 16-bit mono samples of a raw file, or of a WAV file's "data" chunk.
inline std::vector<int16_t> load_samples(const std::string& path) {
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

// The samples at `factor` times their rate, each new one on the line between its neighbours.
inline std::vector<int16_t> upsample(const std::vector<int16_t>& in, uint32_t factor) {
    std::vector<int16_t> out(in.size() * factor);
    for (size_t i = 0; i < out.size(); ++i) {
        size_t k = i / factor;
        double frac = double(i % factor) / factor;
        double next = k + 1 < in.size() ? in[k + 1] : in[k];
        out[i] = int16_t(std::lround((1 - frac) * in[k] + frac * next));
    }
    return out;
}

struct BareAnswer {
    bool ok = false;  // transferred with status 200
    std::string body;
};

// What a hand-written client does: one easy handle, the prebuilt body, the answer kept.
inline BareAnswer bare_json_post(uint16_t port, const std::string& path, const std::string& body) {
    BareAnswer answer;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* sink) {
            static_cast<std::string*>(sink)->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    answer.ok = code == CURLE_OK && status == 200;
    return answer;
}

// Runs `ours` and `bare` in turns, rounds + 1 times (the first round warms both paths), then
// prints both medians, their ratio (ours / bare) and the overhead. Each side returns an error
// text, empty when it went well; the first error ends the run. The exit status for main().
inline int compare_in_turns(int rounds, const char* ours_name, const std::function<std::string()>& ours,
                            const std::function<std::string()>& bare) {
    std::vector<double> ours_ms, bare_ms;
    for (int round = 0; round < rounds + 1; ++round) {
        auto start = Clock::now();
        const std::string ours_error = ours();
        const double ours_took = ms_since(start);
        start = Clock::now();
        const std::string bare_error = bare();
        const double bare_took = ms_since(start);
        if (!ours_error.empty() || !bare_error.empty()) {
            std::fprintf(stderr, "round %d failed: %s\n", round,
                         (ours_error.empty() ? bare_error : ours_error).c_str());
            return 1;
        }
        if (round == 0) continue;
        ours_ms.push_back(ours_took);
        bare_ms.push_back(bare_took);
    }
    const double o = median(ours_ms), b = median(bare_ms);
    std::printf("%-18s median %.3f ms\n", ours_name, o);
    std::printf("%-18s median %.3f ms\n", "bare POST", b);
    std::printf("ratio %.3f, overhead %.3f ms\n", o / b, o - b);
    return 0;
}

}  // namespace voxtrel::bench
