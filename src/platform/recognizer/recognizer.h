#pragma once
// The system speech recogniser: a recogniser per locale, authorization, buffer requests that
// receive 16-bit audio at any rate while the user speaks, and recognition tasks that deliver
// partial and final transcripts or an error on a thread of their own.
//
// The Linux implementation (pocketsphinx_recognition.cpp) recognises US English on the device
// with PocketSphinx; FakeSpeechRecognition (fake_recognizer.h) is scripted by tests.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/result.h"

namespace voxtrel::platform {

// Authorization values of the recogniser.
inline constexpr int32_t kSpeechNotDetermined = 0;
inline constexpr int32_t kSpeechDenied = 1;
inline constexpr int32_t kSpeechRestricted = 2;
inline constexpr int32_t kSpeechAuthorized = 3;

struct AudioBlock {
    std::vector<int16_t> samples;  // mono
    uint32_t sample_rate = 0;
};

// The audio of one recognition, filled by the caller and drained by the task's thread.
// append() only queues (never waits for the recogniser); the task resamples to what its model
// needs. Thread-safe.
class AudioBufferRequest {
public:
    bool report_partial_results = true;
    std::vector<std::string> contextual_strings;  // phrases to favour; set before the task starts

    // Error when the samples cannot form an audio buffer (a rate of 0). After end_audio() or
    // cancel() the samples are ignored.
    support::Status append(std::span<const int16_t> samples, uint32_t sample_rate);
    void end_audio();

    // Consumer side (the task's thread).
    enum class State { audio, ended, cancelled };
    // Waits until audio is queued, the audio has ended or the request was cancelled; moves the
    // queued blocks into `out`. `audio` while anything was moved; `ended` once the queue is
    // empty after end_audio(); `cancelled` as soon as cancel() was called.
    State take(std::vector<AudioBlock>& out);
    void cancel();
    bool cancelled();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<AudioBlock> queue_;
    bool ended_ = false;
    bool cancelled_ = false;
};

struct RecognitionResult {
    std::string best_transcription;
    bool is_final = false;
};

// One delivery of a task: a result, or an error description. After a final result or an error
// the task delivers nothing more; after cancel() returns it delivers nothing at all.
struct RecognitionEvent {
    std::optional<RecognitionResult> result;
    std::optional<std::string> error;
};
using RecognitionHandler = std::function<void(const RecognitionEvent&)>;

class RecognitionTask {
public:
    virtual ~RecognitionTask() = default;  // does not cancel: the task runs until its audio ends
    virtual void cancel() = 0;
};

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    virtual bool is_available() = 0;
    virtual bool supports_on_device_recognition() = 0;
    // Gets ready for a first recognition in the background (a model to load, say); returns at
    // once. A task started meanwhile waits for that rather than doing it twice.
    virtual void prepare() {}
    // Starts recognising `request`; the handler is called on the task's own thread. An error
    // when the recogniser cannot be set up.
    virtual support::Result<std::unique_ptr<RecognitionTask>> start_task(std::shared_ptr<AudioBufferRequest> request,
                                                                         RecognitionHandler handler) = 0;
};

class SpeechRecognition {
public:
    virtual ~SpeechRecognition() = default;
    // Whether authorization can be asked for at all on this system.
    virtual bool can_request_authorization() = 0;
    virtual int32_t authorization_status() = 0;  // kSpeechNotDetermined .. kSpeechAuthorized
    // Asks the user; `completion` gets the new status, on any thread, possibly never.
    virtual void request_authorization(std::function<void(int32_t)> completion) = 0;
    // The recogniser for a locale identifier such as "en-US"; nullptr when there is none.
    virtual std::unique_ptr<SpeechRecognizer> recognizer(const std::string& locale) = 0;
};

// The process-wide recogniser: PocketSphinx unless a test installed another.
SpeechRecognition& speech_recognition();
void set_speech_recognition(std::shared_ptr<SpeechRecognition> replacement);  // nullptr: PocketSphinx

// PocketSphinx over the US English model in `model_dir` (the folder holding "en-us/").
std::shared_ptr<SpeechRecognition> make_pocketsphinx_recognition(std::string model_dir);

}  // namespace voxtrel::platform
