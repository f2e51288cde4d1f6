// Gemma transcription overhead, run by hand:
//   <build>/bench/gemma_transcribe_bench [rounds]
// transcribe() of 30 s of audio against the stand-in runtime, in turns with a bare libcurl POST
// of the same request body built once beforehand, to the same runtime. Both sides pay the
// runtime's own work (it decodes and checks the WAV); the difference is ours: the WAV, base64,
// JSON writing, the client and reading the answer. Prints both medians, their ratio (ours /
// bare) and the overhead in milliseconds.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "gemma_engine/gemma_engine.h"
#include "model_manager/models_folder.h"
#include "test_support/temp_dir.h"

namespace {

using namespace voxtrel;

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    voxtrel::testing::TempDir data;
    voxtrel::testing::ScopedEnv data_env("VOXTREL_DATA_DIR", data.str().c_str());
    voxtrel::testing::ScopedEnv binary("VOXTREL_LITERT_LM_BIN", LITERT_LM_STAND_IN);
    voxtrel::testing::ScopedEnv no_proxy("http_proxy", nullptr);
    const char* id = "stt-gemma-4-e2b";
    const auto* entry = model_manager::find_speech_model(id);
    std::filesystem::create_directories(data.path() / "models");
    std::ofstream(model_manager::model_path(entry->filename)) << "A transcript of thirty seconds.";
    model_manager::set_active_model_id(id);
    voxtrel::testing::LogCapture log;
    if (auto loaded = gemma_engine::load_model(id); !loaded) {
        std::fprintf(stderr, "could not start the stand-in: %s\n", loaded.error().c_str());
        return 1;
    }
    // The engine keeps its port to itself; its ready line names it.
    const std::string lines = log.text();
    const std::string ready = "resident model ready id=stt-gemma-4-e2b port=";
    const auto port = static_cast<uint16_t>(std::stoi(lines.substr(lines.find(ready) + ready.size())));
    std::vector<int16_t> samples(30 * 16000);
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 4000);
    for (auto& s : samples) s = static_cast<int16_t>(std::clamp(noise(rng), -32768.0, 32767.0));
    const std::string body =
        gemma_engine::request_body(id, gemma_engine::backend_for(model_manager::model_path(entry->filename)),
                                   *gemma_engine::wav_bytes(samples), gemma_engine::transcription_prompt({}));
    std::printf("body: %zu bytes for %zu samples; %d rounds in turns\n", body.size(), samples.size(), rounds);

    const int status = bench::compare_in_turns(
        rounds, "transcribe",
        [&] {
            auto text = gemma_engine::transcribe(samples, {});
            return text ? std::string() : text.error();
        },
        [&] { return bench::bare_json_post(port, "/v1/chat/completions", body).ok ? std::string() : "bare POST"; });
    gemma_engine::unload_model();
    return status;
}
