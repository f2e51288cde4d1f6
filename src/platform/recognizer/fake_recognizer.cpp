/*
 * Implements the scripted test recogniser. FakeSpeechRecognition hands out a FakeRecognizer for
 * each listed locale. Its start_task records the request's settings, copies the current script and
 * runs play on a thread of its own. It then answers a FakeTask whose cancel stops that request.
 * Every counter in seen_ changes only under the owner's mutex_, so seen() can read it while tasks
 * still run.
 */
#include "platform/recognizer/fake_recognizer.h"

#include "support/runtime.h"

namespace voxtrel::platform {
namespace {

class FakeTask : public RecognitionTask {
public:
    FakeTask(FakeSpeechRecognition* owner, std::shared_ptr<AudioBufferRequest> request)
        : owner_(owner), request_(std::move(request)) {}
    // The request is cancelled first, so play stops at its next take or delivery.
    void cancel() override {
        request_->cancel();
        std::lock_guard<std::mutex> l(owner_->mutex_);
        ++owner_->seen_.cancels;
    }

private:
    FakeSpeechRecognition* owner_;
    std::shared_ptr<AudioBufferRequest> request_;
};

// Steps play strictly in script order, and a step that is not yet due holds back every later one.
// Example: given steps {after 100} and {at_end}, blocks of 60 and 60 samples deliver the first
// once heard reaches 120, and the second only when the audio ends. A final result or an error ends
// playing at once.
void play(FakeSpeechRecognition* owner, std::vector<FakeRecognitionStep> script,
          std::shared_ptr<AudioBufferRequest> request, RecognitionHandler handler) {
    size_t heard = 0;
    size_t next = 0;
    bool finished = false;
    // On a cancelled request the step is dropped without finishing, though the index still moves
    // past it.
    auto deliver = [&](const FakeRecognitionStep& step) {
        if (request->cancelled()) return;
        RecognitionEvent event;
        if (step.error) {
            event.error = step.error;
            finished = true;
        } else {
            event.result = RecognitionResult{step.text, step.is_final};
            finished = step.is_final;
        }
        handler(event);
    };
    std::vector<AudioBlock> blocks;
    while (!finished) {
        blocks.clear();
        auto state = request->take(blocks);
        // A cancel ends the thread without counting an audio end or delivering anything more.
        if (state == AudioBufferRequest::State::cancelled) return;
        if (state == AudioBufferRequest::State::ended) {
            {
                std::lock_guard<std::mutex> l(owner->mutex_);
                ++owner->seen_.audio_ends;
            }
            // At the end every remaining step plays, whatever its after_samples or at_end, until
            // one finishes.
            for (; next < script.size() && !finished; ++next) deliver(script[next]);
            return;
        }
        {
            std::lock_guard<std::mutex> l(owner->mutex_);
            for (const auto& b : blocks) {
                heard += b.samples.size();
                owner->seen_.samples += b.samples.size();
                owner->seen_.rates.push_back(b.sample_rate);
            }
        }
        while (next < script.size() && !finished && !script[next].at_end && script[next].after_samples <= heard)
            deliver(script[next++]);
    }
}

class FakeRecognizer : public SpeechRecognizer {
public:
    explicit FakeRecognizer(FakeSpeechRecognition* owner) : owner_(owner) {}
    bool is_available() override { return owner_->available; }
    bool supports_on_device_recognition() override { return owner_->on_device; }
    void prepare() override {
        std::lock_guard<std::mutex> l(owner_->mutex_);
        ++owner_->seen_.prepares;
    }
    support::Result<std::unique_ptr<RecognitionTask>> start_task(std::shared_ptr<AudioBufferRequest> request,
                                                                 RecognitionHandler handler) override {
        // A failed start returns before anything is counted, so tasks_started leaves it out.
        if (owner_->start_error) return support::err(*owner_->start_error);
        {
            std::lock_guard<std::mutex> l(owner_->mutex_);
            auto& s = owner_->seen_;
            ++s.tasks_started;
            s.contextual_strings = request->contextual_strings;
            s.report_partial_results = request->report_partial_results;
        }
        // The thread gets copies of the owner pointer and the script. Later script edits leave
        // running tasks alone, but the FakeSpeechRecognition must outlive the thread.
        auto owner = owner_;
        auto script = owner_->script;
        support::spawn_guarded("fake recognizer", [owner, script, request, handler = std::move(handler)] {
            play(owner, script, request, handler);
        });
        return std::unique_ptr<RecognitionTask>(new FakeTask(owner_, std::move(request)));
    }

private:
    FakeSpeechRecognition* owner_;
};

}  // namespace

FakeRecognitionSeen FakeSpeechRecognition::seen() {
    std::lock_guard<std::mutex> l(mutex_);
    return seen_;
}

bool FakeSpeechRecognition::can_request_authorization() { return can_request; }
int32_t FakeSpeechRecognition::authorization_status() { return status; }

void FakeSpeechRecognition::request_authorization(std::function<void(int32_t)> completion) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        ++seen_.authorization_requests;
    }
    // Without an answer the completion is dropped and never called, though the request was
    // counted.
    if (!request_answer) return;
    int32_t answer = *request_answer;
    support::spawn_guarded("fake authorization", [completion = std::move(completion), answer] { completion(answer); });
}

std::unique_ptr<SpeechRecognizer> FakeSpeechRecognition::recognizer(const std::string& locale) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        // Recorded before matching, so a locale nobody offers still shows up.
        seen_.locales_asked.push_back(locale);
    }
    for (const auto& l : locales)
        if (l == locale) return std::make_unique<FakeRecognizer>(this);
    return nullptr;
}

}  // namespace voxtrel::platform
