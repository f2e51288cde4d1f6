/*
 * Runs one system-speech recognition on its own thread while a recording is captured.
 * start_live_recognition builds a channel and a promise, hands the caller the channel and the
 * promise's future, and starts a thread that runs recognise_live. recognise_live opens a bridge
 * session, pushes every chunk it receives until the sender closes the channel, then ends the
 * session and returns the transcript. The thread closes the channel's receiving side before
 * publishing the result, so the capture stops sending first.
 */
#include "apple_speech/live_recognition.h"

#include "apple_speech/apple_speech.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace voxtrel::apple_speech {
namespace {

// Empty chunks are skipped rather than pushed. A failed push returns at once without end_session,
// because the bridge has already cancelled that session. The loop ends only when receive() yields
// nothing.
support::Result<std::string> recognise_live(support::Channel<SampleChunk>& chunks, const std::string& language,
                                            const std::vector<std::string>& keywords, uint32_t sample_rate) {
    support::log_line("audio_stream: Apple Speech live session starting");
    auto session = start_session(language, keywords);
    if (!session) return support::err(session.error());
    while (auto chunk = chunks.receive()) {
        if (chunk->empty()) continue;
        if (auto pushed = push_session_pcm(*session, *chunk, sample_rate); !pushed) return support::err(pushed.error());
    }
    auto transcript = end_session(*session);
    if (!transcript) return transcript;
    support::log_line("audio_stream: Apple Speech live session ended (" +
                      std::to_string(support::char_length(*transcript)) + " chars)");
    return transcript;
}

}  // namespace

support::Result<LiveRecognition> start_live_recognition(std::string language, std::vector<std::string> keywords,
                                                        uint32_t sample_rate) {
    // Both objects are shared so that the thread and the returned LiveRecognition keep the same
    // channel and promise alive, whichever finishes first.
    auto chunks = std::make_shared<support::Channel<SampleChunk>>();
    auto promise = std::make_shared<std::promise<support::Result<std::string>>>();
    // The future is taken before the thread starts, so the promise never has a result set before
    // its only future exists.
    LiveRecognition live{chunks, promise->get_future()};
    bool started = support::spawn_guarded(
        "apple_speech: live recognition",
        [chunks, promise, language = std::move(language), keywords = std::move(keywords), sample_rate] {
            // Nobody listens once the recognition is over: the capture must learn that before the
            // result is seen, however the thread ends.
            try {
                auto result = recognise_live(*chunks, language, keywords, sample_rate);
                chunks->close_receiving();
                promise->set_value(std::move(result));
            } catch (...) {
                chunks->close_receiving();
                promise->set_exception(std::current_exception());
                // The exception is rethrown after the future already carries it, so spawn_guarded
                // still sees the thread end by throwing.
                throw;
            }
        });
    // When the thread could not be created, the lambda never runs, and the channel and promise are
    // dropped with `live`.
    if (!started) return support::err("Could not start the System speech (PocketSphinx) live recognition thread.");
    return live;
}

}  // namespace voxtrel::apple_speech
