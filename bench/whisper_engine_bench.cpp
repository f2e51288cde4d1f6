// One whole run of the whisper engine as the app does it: choose the CPU variant, load the model,
// transcribe a 16 kHz mono 16-bit WAV file with language "en", print the text (the variant goes
// to standard error). With a third argument the variant comes from that folder instead of the
// build's. whisper_engine_bench.sh times it against whisper.cpp's own whisper-cli on the same files.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "whisper_engine/whisper_engine.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s MODEL.bin AUDIO.wav [CPU_VARIANT_FOLDER]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < 44) return 2;
    // The WAV written by the script: a 44-byte header, then little-endian 16-bit samples.
    std::vector<float> samples((bytes.size() - 44) / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        auto lo = static_cast<unsigned char>(bytes[44 + 2 * i]);
        auto hi = static_cast<unsigned char>(bytes[45 + 2 * i]);
        samples[i] = static_cast<float>(static_cast<int16_t>(lo | (hi << 8))) / 32768.0f;
    }
    auto variant = voxtrel::whisper_engine::load_cpu_backend(argc == 4 ? argv[3] : "");
    if (!variant) {
        std::fprintf(stderr, "%s\n", variant.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "CPU variant: %s\n", variant->c_str());
    auto loaded = voxtrel::whisper_engine::load_model(argv[1]);
    if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().c_str());
        return 1;
    }
    auto text = voxtrel::whisper_engine::transcribe(samples, "en", {});
    if (!text) {
        std::fprintf(stderr, "%s\n", text.error().c_str());
        return 1;
    }
    std::printf("%s\n", text->c_str());
    return 0;
}
