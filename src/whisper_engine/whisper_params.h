#pragma once
// The library's parameter records as this engine fills them; for the engine and its tests.
#include <whisper.h>

#include <string>

namespace voxtrel::whisper_engine {

// Every context parameter set explicitly: the library's defaults change between versions
// (1.9 turned flash attention on).
whisper_context_params context_params();

// Greedy decoding with the engine's settings. `language` and `prompt` must outlive the result;
// an empty one is not set, so the library's default stands.
whisper_full_params transcription_params(const std::string& language, const std::string& prompt);

}  // namespace voxtrel::whisper_engine
