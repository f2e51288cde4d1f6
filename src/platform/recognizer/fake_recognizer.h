#pragma once
// A scripted speech recogniser for tests: answers availability and authorization as told, and
// each task plays a script of results and errors as its audio arrives and ends, on a thread of
// its own like the real one. Records what it was given.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/recognizer/recognizer.h"

namespace voxtrel::platform {

struct FakeRecognitionStep {
    size_t after_samples = 0;  // played once this many samples (any rate) have arrived
    bool at_end = false;       // played when the audio ends instead
    std::string text;          // a result with this transcription, unless `error` is set
    bool is_final = false;
    std::optional<std::string> error;
};

struct FakeRecognitionSeen {
    std::vector<std::string> locales_asked;
    size_t authorization_requests = 0;
    size_t tasks_started = 0;
    size_t samples = 0;
    std::vector<uint32_t> rates;                  // of every non-empty append
    std::vector<std::string> contextual_strings;  // of the last task started
    bool report_partial_results = false;
    size_t cancels = 0;
    size_t audio_ends = 0;  // tasks that saw their audio end
    size_t prepares = 0;    // prepare() calls of its recognisers
};

class FakeSpeechRecognition : public SpeechRecognition {
public:
    // Set before use.
    bool can_request = true;
    int32_t status = kSpeechAuthorized;
    std::optional<int32_t> request_answer = kSpeechAuthorized;  // none: the request never answers
    std::vector<std::string> locales = {"en-US"};
    bool available = true;
    bool on_device = true;
    std::optional<std::string> start_error;  // start_task fails with it
    std::vector<FakeRecognitionStep> script = {{0, true, "", true, std::nullopt}};

    FakeRecognitionSeen seen();

    bool can_request_authorization() override;
    int32_t authorization_status() override;
    void request_authorization(std::function<void(int32_t)> completion) override;
    std::unique_ptr<SpeechRecognizer> recognizer(const std::string& locale) override;

    // Used by the fake's recogniser and tasks.
    std::mutex mutex_;
    FakeRecognitionSeen seen_;
};

}  // namespace voxtrel::platform
