// Real recognition of real speech: Debian's recordings through the PocketSphinx recogniser, the
// bridge and the live recognition thread.
#include <gtest/gtest.h>
#include <pocketsphinx.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "apple_speech/apple_speech.h"
#include "apple_speech/live_recognition.h"
#include "platform/recognizer/recognizer.h"
#include "test_support/speech_audio.h"
#include "speech_bridge/bridge_testing.h"
#include "speech_bridge/speech_bridge.h"

namespace voxtrel {
namespace {

using testing::normalized_words;
using testing::read_raw_recording;
using testing::to_rate;

// The text every recording of goforward must give once normalized_words has been applied.
constexpr const char* kGoForward = "go forward ten meters";

// Feeds `samples` in 10 ms chunks, paced like a microphone at `speed` times real time.
void speak(const std::vector<int16_t>& samples, uint32_t rate, double speed,
           const std::function<void(std::span<const int16_t>)>& push) {
    // One chunk is a hundredth of a second. At 48000 Hz it is 480 samples, and at speed 4 the
    // pause is 2500 µs. The last chunk is cut to what remains.
    size_t chunk = rate / 100;
    auto pause = std::chrono::microseconds(int64_t(10'000 / speed));
    for (size_t off = 0; off < samples.size(); off += chunk) {
        push(std::span<const int16_t>(samples).subspan(off, std::min(chunk, samples.size() - off)));
        std::this_thread::sleep_for(pause);
    }
}

// Parameterized over device sample rates, so the live path is exercised away from the recording's
// 16 kHz.
class LiveAtDeviceRate : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LiveAtDeviceRate, LiveThreadHearsTheWords) {
    const uint32_t rate = GetParam();
    auto audio = to_rate(read_raw_recording("goforward.raw"), 16000, rate);
    ASSERT_FALSE(audio.empty());
    auto live = apple_speech::start_live_recognition("en", {"meters"}, rate);
    ASSERT_TRUE(live) << live.error();
    speak(audio, rate, 1.0, [&](std::span<const int16_t> chunk) {
        EXPECT_TRUE(live->chunks->send(apple_speech::SampleChunk(chunk.begin(), chunk.end())));
    });
    // Closing the sending side ends the input, which lets the transcript future complete.
    live->chunks->close_sending();
    auto text = live->transcript.get();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(normalized_words(*text), kGoForward);
}

INSTANTIATE_TEST_SUITE_P(Microphones, LiveAtDeviceRate, ::testing::Values(44100u, 48000u));

// The pass over a whole stopped recording: padded with silence, brought to 16 kHz and pushed in
// 0.1 s chunks, as the transcription of a finished recording does.
TEST(PocketSphinxBridge, BufferedPassHearsTheWords) {
    // At 48000 Hz, a quarter second of leading silence is 12000 samples and the trailing 1.5 s is
    // 72000.
    auto recording = to_rate(read_raw_recording("goforward.raw"), 16000, 48000);
    ASSERT_FALSE(recording.empty());
    std::vector<int16_t> padded(48000 / 4, 0);
    padded.insert(padded.end(), recording.begin(), recording.end());
    padded.insert(padded.end(), 48000 * 1500 / 1000, 0);
    std::vector<int16_t> audio;
    // Taking every third sample turns 48000 Hz into 16000 Hz; for example, 12000 samples of
    // padding become 4000.
    for (size_t j = 0; j * 3 < padded.size(); ++j) audio.push_back(padded[j * 3]);  // ratio 3: every third

    apple_speech::ContextualStrings strings({"ten", "meters"});
    char buffer[512] = {};
    // A zero id means no session, with the message left in buffer.
    uint64_t id = vx_apple_speech_start_session("en", strings.data(), strings.size(), buffer, sizeof buffer);
    ASSERT_NE(id, 0u) << buffer;
    // 1600 samples at 16000 Hz is the 0.1 s block.
    for (size_t off = 0; off < audio.size(); off += 1600) {
        // Cleared before each call, so text in it after a failure comes from that call alone.
        std::memset(buffer, 0, sizeof buffer);
        ASSERT_TRUE(vx_apple_speech_push_pcm(id, audio.data() + off, std::min<size_t>(1600, audio.size() - off), 16000,
                                             buffer, sizeof buffer))
            << buffer;
    }
    std::memset(buffer, 0, sizeof buffer);
    // The returned string is allocated by the bridge and handed back to
    // vx_apple_speech_free_string.
    char* p = vx_apple_speech_end_session(id, buffer, sizeof buffer);
    ASSERT_NE(p, nullptr);
    std::string text = p;
    vx_apple_speech_free_string(p);
    EXPECT_EQ(normalized_words(text), kGoForward);
    // An empty buffer after the end means no error was reported.
    EXPECT_STREQ(buffer, "");
}

TEST(PocketSphinxBridge, SilenceGivesEmptyTextAndNoError) {
    auto session = apple_speech::start_session("en-US", {});
    ASSERT_TRUE(session) << session.error();
    // 48000 zero samples at 48000 Hz is one second of silence.
    std::vector<int16_t> silence(48000, 0);
    ASSERT_TRUE(apple_speech::push_session_pcm(*session, silence, 48000));
    auto text = apple_speech::end_session(*session);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "");
}

TEST(PocketSphinxBridge, OnlyUsEnglishIsAvailable) {
    EXPECT_TRUE(vx_can_request_speech_tcc());
    EXPECT_EQ(vx_apple_speech_authorization_status(), 3);
    EXPECT_TRUE(apple_speech::is_available("en"));
    EXPECT_TRUE(apple_speech::is_available("en-US"));
    EXPECT_TRUE(apple_speech::is_available(""));
    // Regional variants other than en-US and different letter case are refused.
    for (const char* other : {"pt", "zh", "yue", "de-DE", "en-GB", "EN"})
        EXPECT_FALSE(apple_speech::is_available(other)) << other;
    char buffer[512] = {};
    // Starting a refused language returns id 0 and explains why in the buffer.
    EXPECT_EQ(vx_apple_speech_start_session("pt", nullptr, 0, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "System speech (PocketSphinx) does not have this language installed.");
}

TEST(PocketSphinxRecognizer, PartialResultsWhileSpeakingThenFinal) {
    auto audio = read_raw_recording("goforward.raw");
    auto recognizer = platform::speech_recognition().recognizer("en-US");
    ASSERT_NE(recognizer, nullptr);
    auto request = std::make_shared<platform::AudioBufferRequest>();
    std::mutex mutex;
    std::vector<platform::RecognitionEvent> events;
    std::promise<void> finished;
    // The callback may run on the recogniser's thread, so events is only touched under the mutex.
    auto task = recognizer->start_task(request, [&](const platform::RecognitionEvent& e) {
        std::lock_guard<std::mutex> l(mutex);
        events.push_back(e);
        if (e.error || (e.result && e.result->is_final)) finished.set_value();
    });
    ASSERT_TRUE(task) << task.error();
    // Speed 4 sleeps 2.5 ms per 10 ms chunk, so partial results can arrive while audio is still
    // coming in.
    speak(audio, 16000, 4.0, [&](std::span<const int16_t> chunk) { ASSERT_TRUE(request->append(chunk, 16000)); });
    request->end_audio();
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::lock_guard<std::mutex> l(mutex);
    ASSERT_GE(events.size(), 2u);
    // The first event must already be a non-final result.
    EXPECT_TRUE(events.front().result && !events.front().result->is_final) << "a partial result came first";
    ASSERT_TRUE(events.back().result);
    EXPECT_EQ(normalized_words(events.back().result->best_transcription), kGoForward);
}

TEST(PocketSphinxRecognizer, ConcurrentAndCancelledRecognitions) {
    auto audio = read_raw_recording("goforward.raw");
    auto recognizer = platform::speech_recognition().recognizer("en-US");
    ASSERT_NE(recognizer, nullptr);

    // A cancelled recognition delivers nothing and leaves the decoder fit for the next one.
    auto cancelled = std::make_shared<platform::AudioBufferRequest>();
    // Atomic because the callback may run on another thread.
    std::atomic<int> cancelled_events{0};
    auto first = recognizer->start_task(cancelled, [&](const platform::RecognitionEvent&) { ++cancelled_events; });
    ASSERT_TRUE(first);
    // Only 8000 samples, half a second at 16 kHz, go in before the cancel.
    ASSERT_TRUE(cancelled->append(std::span<const int16_t>(audio).first(8000), 16000));
    (*first)->cancel();

    auto run = [&](std::shared_ptr<platform::AudioBufferRequest> request) {
        auto done = std::make_shared<std::promise<std::string>>();
        // The callback holds the promise by shared_ptr, so it stays alive after run returns its
        // future.
        auto task = recognizer->start_task(request, [done](const platform::RecognitionEvent& e) {
            if (e.error) done->set_value("error: " + *e.error);
            else if (e.result && e.result->is_final) done->set_value(e.result->best_transcription);
        });
        EXPECT_TRUE(task);
        return done->get_future();
    };
    auto a = std::make_shared<platform::AudioBufferRequest>();
    auto b = std::make_shared<platform::AudioBufferRequest>();
    auto text_a = run(a);
    auto text_b = run(b);
    // The same chunks alternate between the two requests, so both recognitions run at the same
    // time on one recogniser.
    for (size_t off = 0; off < audio.size(); off += 1600) {
        auto chunk = std::span<const int16_t>(audio).subspan(off, std::min<size_t>(1600, audio.size() - off));
        ASSERT_TRUE(a->append(chunk, 16000));
        ASSERT_TRUE(b->append(chunk, 16000));
    }
    a->end_audio();
    b->end_audio();
    EXPECT_EQ(normalized_words(text_a.get()), kGoForward);
    EXPECT_EQ(normalized_words(text_b.get()), kGoForward);
    // Checked after both others finish, so any late event from the cancelled task would have been
    // counted.
    EXPECT_EQ(cancelled_events.load(), 0);
}

// The final text of one recognition of `audio` (16 kHz), fed in 0.1 s blocks.
std::string recognise_once(platform::SpeechRecognizer& recognizer, const std::vector<int16_t>& audio) {
    auto request = std::make_shared<platform::AudioBufferRequest>();
    auto done = std::make_shared<std::promise<std::string>>();
    auto task = recognizer.start_task(request, [done](const platform::RecognitionEvent& e) {
        if (e.error) done->set_value("error: " + *e.error);
        else if (e.result && e.result->is_final) done->set_value(e.result->best_transcription);
    });
    // Failures come back as text starting with "error: ", which callers test for.
    if (!task) return "error: " + task.error();
    for (size_t off = 0; off < audio.size(); off += 1600)
        EXPECT_TRUE(request->append(
            std::span<const int16_t>(audio).subspan(off, std::min<size_t>(1600, audio.size() - off)), 16000));
    request->end_audio();
    auto text = done->get_future();
    // Thirty seconds without a final result counts as a failure, not a hang.
    if (text.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "error: no final result";
    return text.get();
}

// A recognition must not learn from the ones before it, though they share one decoder (the
// cepstral mean, the noise estimate go back to where loading left them before each one):
// the same samples, recognised one after another, give the same text. Short card names are the
// recordings whose text moves most with what the recogniser has adapted to.
TEST(PocketSphinxRecognizer, SameSpeechGivesTheSameTextEachTime) {
    auto recognizer = platform::speech_recognition().recognizer("en-US");
    ASSERT_NE(recognizer, nullptr);
    for (const char* name : {"cards/001.wav", "cards/003.wav", "goforward.raw"}) {
        SCOPED_TRACE(name);
        std::string file(name);
        auto audio = file.ends_with(".wav") ? testing::read_wav_recording(file) : read_raw_recording(file);
        ASSERT_FALSE(audio.empty());
        std::string first = recognise_once(*recognizer, audio);
        // rfind at position 0 tests for the "error: " prefix only.
        EXPECT_EQ(first.rfind("error: ", 0), std::string::npos) << first;
        EXPECT_FALSE(first.empty());
        // Two more runs on the same recogniser, each of which must repeat the first text.
        for (int again = 1; again <= 2; ++again)
            EXPECT_EQ(recognise_once(*recognizer, audio), first) << "time " << again + 1;
    }
}

// What PocketSphinx hears in `audio` (16 kHz), streamed in 0.1 s blocks into a decoder loaded
// straight from the installed files, the whole pronunciation dictionary included.
std::string decode_with_whole_dictionary(const std::vector<int16_t>& audio) {
    const std::string model = VOXTREL_POCKETSPHINX_MODELDIR "/en-us/";
    // The decoder loads the model's files directly, with the full dictionary, and log output is
    // sent to /dev/null.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model + "en-us").c_str(), "-dict",
                                   (model + "cmudict-en-us.dict").c_str(), "-lm", (model + "en-us.lm.bin").c_str(),
                                   "-samprate", "16000", "-logfn", "/dev/null", nullptr);
    ps_decoder_t* ps = config ? ps_init(config) : nullptr;
    if (!ps) return "error: the reference decoder did not load";
    ps_start_utt(ps);
    for (size_t off = 0; off < audio.size(); off += 1600)
        ps_process_raw(ps, audio.data() + off, std::min<size_t>(1600, audio.size() - off), FALSE, FALSE);
    ps_end_utt(ps);
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    std::string text = hyp ? hyp : "";
    // The decoder is freed before the configuration it was built from.
    ps_free(ps);
    cmd_ln_free_r(config);
    return text;
}

// The recogniser's decoder gets only the pronunciations of words its language model knows:
// it must hear exactly what the whole dictionary hears, spoken alternatives ("read(2)") included.
TEST(PocketSphinxRecognizer, HearsWhatTheWholeDictionaryHears) {
    auto recognizer = platform::speech_recognition().recognizer("en-US");
    ASSERT_NE(recognizer, nullptr);
    for (const char* name :
         {"cards/005.wav", "numbers.raw", "something.raw", "librivox/sense_and_sensibility_01_austen_64kb-0880.wav"}) {
        SCOPED_TRACE(name);
        std::string file(name);
        auto audio = file.ends_with(".wav") ? testing::read_wav_recording(file) : read_raw_recording(file);
        ASSERT_FALSE(audio.empty());
        std::string expected = decode_with_whole_dictionary(audio);
        // An empty reference would make the comparison below prove nothing.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(recognise_once(*recognizer, audio), expected);
    }
}

TEST(PocketSphinxRecognizer, MissingModelIsUnavailable) {
    auto missing = platform::make_pocketsphinx_recognition("/nonexistent/pocketsphinx/model");
    // Process-wide; it is restored before the asserts, so a failure cannot leave the broken model
    // in place for later tests.
    platform::set_speech_recognition(missing);
    EXPECT_FALSE(vx_can_request_speech_tcc());
    EXPECT_EQ(apple_speech::authorization_status_name(vx_apple_speech_authorization_status()), "unavailable");
    EXPECT_FALSE(apple_speech::is_available("en"));
    EXPECT_FALSE(vx_apple_speech_request_permission());
    auto session = apple_speech::start_session("en", {});
    platform::set_speech_recognition(nullptr);
    ASSERT_FALSE(session);
    // The error must name the package that provides the model.
    EXPECT_NE(session.error().find("pocketsphinx-en-us"), std::string::npos);
}

}  // namespace
}  // namespace voxtrel
