/*
 * Implements the audio queue between a caller that feeds microphone samples and a recognition
 * task's thread, plus the process-wide recogniser slot. append() and end_audio() are the producer
 * side. take() blocks the consumer until there is audio, an end or a cancel, and cancel() wakes it
 * at once. All of these share one mutex and one condition variable. speech_recognition() and
 * set_speech_recognition() read and replace the slot, whose default is the PocketSphinx
 * recogniser.
 */
#include "platform/recognizer/recognizer.h"

#include "platform/layer_slot.h"

namespace voxtrel::platform {

support::Status AudioBufferRequest::append(std::span<const int16_t> samples, uint32_t sample_rate) {
    // The rate is checked before emptiness, so an empty span with a rate of 0 is still an error.
    if (sample_rate == 0) return support::err("An audio buffer needs a sample rate above 0 Hz.");
    if (samples.empty()) return {};
    std::lock_guard<std::mutex> l(mutex_);
    // Late samples are dropped without an error, because the consumer has stopped or is about to.
    if (ended_ || cancelled_) return {};
    // The samples are copied, so the caller may reuse its buffer as soon as append returns.
    queue_.push_back(AudioBlock{std::vector<int16_t>(samples.begin(), samples.end()), sample_rate});
    // Only one consumer waits, so waking one thread is enough.
    ready_.notify_one();
    return {};
}

void AudioBufferRequest::end_audio() {
    std::lock_guard<std::mutex> l(mutex_);
    ended_ = true;
    ready_.notify_all();
}

AudioBufferRequest::State AudioBufferRequest::take(std::vector<AudioBlock>& out) {
    std::unique_lock<std::mutex> l(mutex_);
    ready_.wait(l, [&] { return cancelled_ || ended_ || !queue_.empty(); });
    if (cancelled_) return State::cancelled;
    // When the audio has ended but blocks are still queued, control falls through to the move
    // below. The last audio then arrives as `audio`, and the next call reports `ended`.
    if (queue_.empty()) return State::ended;
    // Appends to `out` without clearing it; the caller decides whether to empty it between calls.
    for (auto& block : queue_) out.push_back(std::move(block));
    queue_.clear();
    return State::audio;
}

void AudioBufferRequest::cancel() {
    std::lock_guard<std::mutex> l(mutex_);
    cancelled_ = true;
    // Queued audio is discarded, so a waiting take() reports cancelled rather than delivering it.
    queue_.clear();
    ready_.notify_all();
}

bool AudioBufferRequest::cancelled() {
    std::lock_guard<std::mutex> l(mutex_);
    return cancelled_;
}

namespace {
constinit LayerSlot<SpeechRecognition> slot([] {
    // The default recogniser, built over the model folder named by the
    // VOXTREL_POCKETSPHINX_MODELDIR macro.
    return make_pocketsphinx_recognition(VOXTREL_POCKETSPHINX_MODELDIR);
});
}  // namespace

SpeechRecognition& speech_recognition() { return slot.get(); }
void set_speech_recognition(std::shared_ptr<SpeechRecognition> replacement) { slot.set(std::move(replacement)); }

}  // namespace voxtrel::platform
