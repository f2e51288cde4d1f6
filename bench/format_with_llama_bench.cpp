// Language-model cleanup overhead, run by hand:
//   <build>/bench/format_with_llama_bench [rounds]
// format_with_llama() of a dictation of about 150 words against the stand-in llama-server
// (which echoes the transcript), in turns with a bare libcurl POST of the same request body,
// built once beforehand, to the same server. Both sides pay the server's own work; the
// difference is ours: the runtime check, the prompt and JSON body, the client, reading and
// checking the answer and its post-processing. Prints both medians, their ratio (ours / bare)
// and the overhead in milliseconds.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "formatting_engine/formatting_engine.h"
#include "test_support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace voxtrel;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

size_t keep(char* data, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

// What a hand-written client does: one easy handle, the prebuilt body, the answer kept.
bool bare_post(uint16_t port, const std::string& body) {
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return code == CURLE_OK && status == 200 && answer.find("\"choices\"") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    voxtrel::testing::TempDir dir;
    voxtrel::testing::ScopedEnv binary("VOXTREL_LLAMA_SERVER_BIN", LLAMA_STAND_IN);
    voxtrel::testing::ScopedEnv echo("LLAMA_STAND_IN_MODE", "echo");
    voxtrel::testing::ScopedEnv no_record("LLAMA_STAND_IN_DIR", nullptr);
    voxtrel::testing::ScopedEnv no_proxy("http_proxy", nullptr);
    const std::string model = (dir.path() / "Qwen3-0.6B-Q4_K_M.gguf").string();
    std::ofstream(model) << "gguf";
    voxtrel::testing::LogCapture log;
    if (auto loaded = formatting_engine::load_model(model); !loaded) {
        std::fprintf(stderr, "could not start the stand-in: %s\n", loaded.error().c_str());
        return 1;
    }
    // The runtime keeps its port to itself; its start line names it.
    const std::string lines = log.text();
    const std::string starting = " on localhost:";
    const auto port = static_cast<uint16_t>(std::stoi(lines.substr(lines.find(starting) + starting.size())));

    std::string text;
    for (int i = 0; text.size() < 900; ++i)
        text += "so um we should push the release to git hub tomorrow morning and tell the team comma then ";
    const std::vector<std::string> keywords = {"GitHub", "Voxtrel", "PostgreSQL"};
    const std::string prompt = "Fix grammar and punctuation.";
    const std::string body =
        formatting_engine::llama_request_body(formatting_engine::build_llama_prompt(text, prompt, keywords));
    std::printf("body: %zu bytes for a transcript of %zu bytes; %d rounds in turns\n", body.size(), text.size(), rounds);

    std::vector<double> ours, bare;
    for (int round = 0; round < rounds + 1; ++round) {
        auto start = Clock::now();
        auto cleaned = formatting_engine::format_with_llama(model, text, prompt, keywords);
        const double ours_ms = ms_since(start);
        start = Clock::now();
        const bool bare_ok = bare_post(port, body);
        const double bare_ms = ms_since(start);
        if (!cleaned || !bare_ok) {
            std::fprintf(stderr, "round %d failed: %s\n", round, cleaned ? "bare POST" : cleaned.error().c_str());
            return 1;
        }
        if (round == 0) continue;  // warm both paths once
        ours.push_back(ours_ms);
        bare.push_back(bare_ms);
    }
    const double o = median(ours), b = median(bare);
    std::printf("format_with_llama  median %.3f ms\n", o);
    std::printf("bare POST          median %.3f ms\n", b);
    std::printf("ratio %.3f, overhead %.3f ms\n", o / b, o - b);
    formatting_engine::unload_model();
    return 0;
}
