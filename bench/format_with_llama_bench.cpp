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

#include "bench_support.h"
#include "formatting_engine/formatting_engine.h"
#include "test_support/temp_dir.h"

namespace {

using namespace voxtrel;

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
    std::printf("body: %zu bytes for a transcript of %zu bytes; %d rounds in turns\n", body.size(), text.size(),
                rounds);

    const int status = bench::compare_in_turns(
        rounds, "format_with_llama",
        [&] {
            auto cleaned = formatting_engine::format_with_llama(model, text, prompt, keywords);
            return cleaned ? std::string() : cleaned.error();
        },
        [&] {
            const auto answer = bench::bare_json_post(port, "/v1/chat/completions", body);
            return answer.ok && answer.body.find("\"choices\"") != std::string::npos ? std::string() : "bare POST";
        });
    formatting_engine::unload_model();
    return status;
}
