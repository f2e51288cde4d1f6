// Transcription settings, the device list and the module's commands through the dispatcher.
#include <gtest/gtest.h>

#include <future>

#include "main/dispatcher.h"
#include "platform/command_runner/command_runner.h"
#include "recording_fixture.h"

namespace voxtrel::audio_stream {
namespace {

using platform::SampleFormat;
using testing::config;
using testing::RecordingTest;

// Sends the command through the dispatcher and waits up to ten seconds for its answer; the reply
// callback fills a promise, so the answer can come from another thread. An unknown name fails the
// test and returns an error answer, so callers still get a failed value to check.
dispatch::Answer call(std::string_view name, Json args = Json::object()) {
    std::promise<dispatch::Answer> answered;
    auto future = answered.get_future();
    bool known = dispatch::dispatch(name, std::move(args), nullptr,
                                    [&answered](dispatch::Answer a) { answered.set_value(std::move(a)); });
    EXPECT_TRUE(known) << name;
    if (!known) return support::err("unknown");
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    return future.get();
}

TEST_F(RecordingTest, SettingsPushesReplaceTheWholeValue) {
    EXPECT_EQ(current_language(), "en");  // nothing pushed yet in this process
    voxtrel::testing::LogCapture log;
    // The formatting prompt is two bytes, yet the log below expects "1 chars", so the prompt is
    // counted in characters, not bytes.
    auto pushed = call("set_stt_config", Json{{"engine", "whisper"},
                                              {"language", "pt"},
                                              {"keywords", {"Alpha", "Beta"}},
                                              {"formattingEnabled", true},
                                              {"formattingPrompt", "\xC3\xA9"}});
    ASSERT_TRUE(pushed);
    // A successful settings push answers JSON null rather than echoing the config.
    EXPECT_EQ(*pushed, Json(nullptr));
    EXPECT_TRUE(
        log.contains("audio_stream: config set (engine=whisper, lang=pt, keywords=2, formatting=true, "
                     "formatting_prompt=1 chars)"));
    auto c = get_config();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->keywords, (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(current_language(), "pt");

    // A direct call with empty values replaces every field, including the language set by the push
    // above.
    set_stt_config("", "", {}, false, "");
    c = get_config();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->engine, "");
    EXPECT_TRUE(c->keywords.empty());
    EXPECT_FALSE(c->formatting_enabled);
    EXPECT_EQ(current_language(), "");  // not replaced by "en"
}

// Two names are added twice: "a-mic" with two configs, and "b-mic" next to "B-mic". The list keeps
// one "a-mic", keeps both spellings of "b-mic" apart, and drops the entries whose name or config
// is an error.
TEST_F(RecordingTest, DeviceListIsSortedAndUnique) {
    audio->add_device(std::string("b-mic"), config(1, 48000, SampleFormat::i16));
    audio->add_device(std::string("B-mic"), config(1, 48000, SampleFormat::i16));
    audio->add_device(std::string("a-mic"), config(1, 48000, SampleFormat::i16));
    audio->add_device(std::string("a-mic"), config(2, 44100, SampleFormat::f32));
    audio->add_device(support::err("unreadable"), config(1, 48000, SampleFormat::i16));
    audio->add_device(std::string("broken"), support::err("no config"));
    // The ordering is byte-wise, so uppercase "B-mic" comes before lowercase "a-mic".
    EXPECT_EQ(list_audio_devices().value(), (std::vector<std::string>{"B-mic", "a-mic", "b-mic"}));
    auto listed = call("list_audio_devices");
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (Json{"B-mic", "a-mic", "b-mic"}));
    // Through the command, a listing error becomes an empty array, not a failed answer.
    audio->set_list_error("down");
    EXPECT_EQ(*call("list_audio_devices"), Json::array());
}

TEST_F(RecordingTest, MicrophoneAndMuteCommands) {
    // With no microphone chosen the command answers null; a chosen name comes back as stored,
    // spaces included.
    EXPECT_EQ(*call("get_selected_microphone"), Json(nullptr));
    set_selected_mic(" USB Mic ");
    EXPECT_EQ(*call("get_selected_microphone"), Json(" USB Mic "));

    EXPECT_EQ(*call("get_mute_system_audio_during_recording"), Json(false));
    EXPECT_EQ(*call("set_mute_system_audio_during_recording", Json{{"enabled", true}}), Json(nullptr));
    EXPECT_EQ(*call("get_mute_system_audio_during_recording"), Json(true));
    EXPECT_EQ(*call("set_mute_system_audio_during_recording", Json{{"enabled", false}}), Json(nullptr));
    EXPECT_EQ(*call("get_mute_system_audio_during_recording"), Json(false));

    // A models folder that cannot be created makes the save fail with the system's reason.
    voxtrel::testing::TempDir other;
    std::ofstream(other.path() / "blocker") << "file, not a folder";
    voxtrel::testing::ScopedEnv env("VOXTREL_DATA_DIR", (other.path() / "blocker").c_str());
    auto saved = call("set_mute_system_audio_during_recording", Json{{"enabled", true}});
    ASSERT_FALSE(saved);
    // The rfind at position 0 checks only the prefix, because the system's reason that follows it
    // varies.
    EXPECT_EQ(saved.error().rfind("Failed to save audio mute setting: ", 0), 0u) << saved.error();
}

// The first dictation with the system recogniser must not wait for its model: choosing it has
// the recogniser get ready; choosing another engine leaves it alone.
TEST_F(RecordingTest, ChoosingTheSystemRecogniserPreparesIt) {
    // Choosing whisper leaves the recogniser's prepare count at 0. Choosing apple raises it to 1.
    // Choosing apple again while the recogniser is unavailable keeps it at 1.
    set_stt_config("whisper", "en", {}, false, "");
    EXPECT_EQ(speech.seen().prepares, 0u);
    set_stt_config("apple", "en", {}, false, "");
    EXPECT_EQ(speech.seen().prepares, 1u);
    speech.available = false;
    set_stt_config("apple", "en", {}, false, "");
    EXPECT_EQ(speech.seen().prepares, 1u);
}

TEST_F(RecordingTest, DictationCommandsStartAndStop) {
    default_mic(16000);
    speech.script = {{0, true, "testing one two", true, std::nullopt}};
    set_stt_config("apple", "en", {}, false, "");
    auto started = call("start_dictation");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, Json(nullptr));
    // A second start while a recording is running fails with a message instead of restarting.
    auto again = call("start_dictation");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Already recording");
    // At the 16 kHz default microphone, 3200 samples make 0.2 s of audio.
    std::vector<int16_t> samples(3200, 20);
    platform::AudioBuffer b{samples.data(), samples.size(), 1, SampleFormat::i16};
    ASSERT_TRUE(audio->push(b));
    auto stopped = call("stop_dictation");
    ASSERT_TRUE(stopped) << stopped.error();
    // Stopping answers the transcript as a JSON string.
    EXPECT_EQ(*stopped, Json("testing one two"));
}

TEST(CommandRunner, RunsProgramsWithoutAShell) {
    auto runner = platform::make_posix_command_runner();
    // Exit status, stdout and stderr come back separately: 3, "out" and "err".
    auto out = runner->run({"sh", "-c", "printf out; printf err >&2; exit 3"});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_status, 3);
    EXPECT_EQ(out->stdout_text, "out");
    EXPECT_EQ(out->stderr_text, "err");

    // The shell characters in the argument come back literally, so no shell interpreted them.
    auto literal = runner->run({"printf", "%s", "a b; echo $HOME `id`"});
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->stdout_text, "a b; echo $HOME `id`");

    // More than a pipe holds, on both streams: neither may block the other.
    auto large = runner->run({"sh", "-c", "head -c 200000 /dev/zero; head -c 300000 /dev/zero >&2"});
    ASSERT_TRUE(large) << large.error();
    EXPECT_EQ(large->stdout_text.size(), 200000u);
    EXPECT_EQ(large->stderr_text.size(), 300000u);

    auto killed = runner->run({"sh", "-c", "kill -9 $$"});
    ASSERT_TRUE(killed);
    // A death by signal is reported as 128 plus the signal number: 128 + 9 = 137.
    EXPECT_EQ(killed->exit_status, 128 + 9);

    auto missing = runner->run({"voxtrel-no-such-program"});
    ASSERT_FALSE(missing);
    // A program that cannot be found is an error carrying the system's message, not an exit
    // status.
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace voxtrel::audio_stream
