// The first whisper load of a process, timed from the variant's choice to the model resident:
//   ours MODEL [STORE]   the engine's choice (scored by voxtrel-cpu-scorer, or the scores kept in
//                        STORE by an earlier run), then load_model
//   ggml MODEL           ggml's own in-process choice of the build's folder
//                        (ggml_backend_load_all_from_path), then load_model
// Prints the milliseconds on standard output. cpu_variant_bench.sh runs it in turns.
#include <ggml-backend.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "whisper_engine/whisper_engine.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ours|ggml MODEL [STORE] [FOLDER]\n", argv[0]);
        return 2;
    }
    namespace we = voxtrel::whisper_engine;
    const bool ours = std::strcmp(argv[1], "ours") == 0;
    const auto started = std::chrono::steady_clock::now();
    if (ours) {
        if (argc > 3) we::remember_cpu_variant_scores_in(argv[3]);
        if (auto chosen = we::load_cpu_backend(); !chosen) return std::fprintf(stderr, "%s\n", chosen.error().c_str()), 1;
    } else {
        ggml_backend_load_all_from_path(argc > 4 ? argv[4] : VOXTREL_GGML_FOLDER);
    }
    if (auto loaded = we::load_model(argv[2]); !loaded) return std::fprintf(stderr, "%s\n", loaded.error().c_str()), 1;
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("%.2f\n", ms);
    return 0;
}
