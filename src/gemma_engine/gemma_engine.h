#pragma once
// The Gemma audio engine: a resident runtime child process ("litert-lm serve") that serves the
// model over loopback HTTP. Each transcription posts the recording as a base64 WAV file with a
// text prompt and reads the transcript from the chat-completion answer. At most one runtime
// exists. Every log line begins "gemma_engine: ".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gemma_engine/runtime_lookup.h"
#include "platform/child_process/child_process.h"
#include "support/json.h"
#include "support/result.h"

namespace voxtrel::gemma_engine {

struct GemmaRuntime {
    std::string model_id;  // canonical catalogue id the runtime serves
    std::shared_ptr<platform::ChildProcess> child;
    uint16_t port = 0;
};

// How long the runtime may take: to listen on its port after its start (a second start on
// another port, when a stranger took the first, included), to accept a request's
// connection, and to answer a request in full. Tests shorten them.
struct RuntimeLimits {
    std::chrono::milliseconds ready{15'000};
    std::chrono::milliseconds connect{5'000};
    std::chrono::milliseconds request{300'000};
};
RuntimeLimits runtime_limits();
void set_runtime_limits(RuntimeLimits limits);

inline constexpr std::string_view TRANSCRIPTION_PROMPT =
    "Transcribe the attached audio exactly. Return only the transcript text.";
inline constexpr std::string_view WARM_UP_PROMPT =
    "The attached audio may be silence. Return only the exact transcript, or an empty response for silence.";

// The folder ".litert-lm" in the models folder; the child's LITERT_LM_DIR.
std::filesystem::path runtime_root();
// "gpu" or "cpu": $VOXTREL_LITERT_BACKEND when exactly one of them, else "gpu" for a file name
// containing "12B".
std::string backend_for(const std::filesystem::path& model_file);

// The largest recording a WAV file can hold: its RIFF size field (2 × samples + 36) is 32 bits.
inline constexpr size_t MAX_WAV_SAMPLES = 2'147'483'629;
// "Gemma audio is too long to encode as WAV" above MAX_WAV_SAMPLES.
support::Status check_wav_length(size_t sample_count);
// 16 kHz mono 16-bit PCM: a 44-byte header and the samples, little-endian.
support::Result<std::string> wav_bytes(std::span<const int16_t> samples);
// The transcription prompt, with the vocabulary sentence when there are terms.
std::string transcription_prompt(const std::vector<std::string>& vocabulary);
// The chat-completion request: compact JSON, keys in ascending byte order, model "<id>,<backend>".
std::string request_body(std::string_view model_id, std::string_view backend, std::string_view wav,
                         std::string_view prompt);
// POST /v1/chat/completions on 127.0.0.1:<port>; the parsed answer of a 2xx status.
support::Result<nlohmann::json> post_audio(uint16_t port, const std::string& body);
// The answer is a refusal to transcribe (tested on its ASCII-lower-cased text).
bool is_refusal(std::string_view transcript);

// Starts the runtime for the speech model `model_id` and waits until it listens on its port and
// has answered a warm-up request; a live runtime for the same id is kept. Nothing is sent to a
// port another program listens on: the runtime is stopped and started once more on a new port,
// then the load fails. Selecting a Gemma model calls this once the other engines are unloaded. The
// runtime's lock is held only to start the child and to install it: an unload meanwhile, or a
// newer load, stops this one ("The Gemma model load was stopped").
support::Status load_model(std::string_view model_id);
// A runtime is resident, serves exactly `model_id` and its process has not exited; or it is
// starting again beside a stranger (below), which a transcription waits for.
bool is_loaded(std::string_view model_id);
// Mono 16 kHz samples of the active model's runtime. The trimmed transcript, or an error text
// ("... is selected but is not loaded. Select it again in Settings." when no runtime serves the
// active model). Holds the runtime's lock only to read its port. A stranger found beside the
// runtime fails the transcription at once and restarts the runtime in the background; a
// transcription during that restart waits for it, within its own request limit.
support::Result<std::string> transcribe(std::span<const int16_t> samples, const std::vector<std::string>& vocabulary);
// Logs, kills the runtime with SIGKILL and reaps it.
void stop_runtime(GemmaRuntime runtime);
// Stops the resident runtime and a load still starting one, if any; never waits for a load. A
// poisoned state does nothing.
void unload_model();

}  // namespace voxtrel::gemma_engine
