/*
 * Tests the microphone commands against a fake audio input and a fake permission source that the
 * fixture installs process-wide. The cases cover status names and permission checks, the
 * permission request and its time limit, the capture probe, the stored selected microphone and the
 * device list. Each case gets its own temporary data folder through VOXTREL_DATA_DIR, so the
 * selection command writes its setting file there. The probe blocks for its whole duration, so
 * feeder pushes silent buffers from a second thread while it waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio_stream/microphone.h"
#include "commands/commands.h"
#include "model_manager/models_folder.h"
#include "platform/audio_input/fake_audio_input.h"
#include "platform/mic_permission/fake_mic_permission.h"
#include "test_support/temp_dir.h"

using namespace voxtrel;
using namespace std::chrono_literals;
using platform::SampleFormat;
using platform::StreamConfig;

namespace {

class MicTest : public ::testing::Test {
protected:
    // The selected microphone is process-wide, so it is cleared first; otherwise a name set by one
    // case would send a later case's probe to the wrong device.
    void SetUp() override {
        platform::set_audio_input(input);
        platform::set_mic_permission(permission);
        audio_stream::set_selected_mic(std::nullopt);
    }
    // Uninstalling the fakes leaves no fake behind for tests in other files that share the
    // platform globals.
    void TearDown() override {
        platform::set_audio_input(nullptr);
        platform::set_mic_permission(nullptr);
    }
    voxtrel::testing::TempDir data;
    // Members are built in declaration order, so data already exists when env copies its path into
    // the variable.
    voxtrel::testing::ScopedEnv env{"VOXTREL_DATA_DIR", data.str().c_str()};
    std::shared_ptr<platform::FakeAudioInput> input = std::make_shared<platform::FakeAudioInput>();
    std::shared_ptr<platform::FakeMicPermission> permission = std::make_shared<platform::FakeMicPermission>();
};

// Pushes buffers from another thread while the probe sleeps, as the audio thread would.
std::thread feeder(platform::FakeAudioInput& input, size_t frames_each, int count) {
    return std::thread([&input, frames_each, count] {
        // i advances only when a push is accepted, so exactly count buffers reach the stream,
        // however long the probe takes to open it; the 5 ms sleep spaces the buffers out.
        for (int i = 0; i < count;) {
            if (input.push_silence(frames_each)) ++i;
            std::this_thread::sleep_for(5ms);
        }
    });
}

}  // namespace

TEST_F(MicTest, StatusNamesAndTheStatusLine) {
    voxtrel::testing::LogCapture log;
    // Values 0 to 3 map to the four named statuses, and anything else, such as 4 or -1, maps to
    // unknown.
    const std::pair<int, const char*> table[] = {{0, "not_determined"}, {1, "restricted"}, {2, "denied"},
                                                 {3, "authorized"},     {4, "unknown"},    {-1, "unknown"}};
    for (auto [value, name] : table) EXPECT_EQ(audio_stream::mic_status_name(value), name);
    permission->status = 0;
    EXPECT_EQ(audio_stream::check_mic_permission(), "not_determined");
    EXPECT_TRUE(log.contains("check_mic_permission: sound server status=0 (not_determined)"));

    permission->status = std::nullopt;  // no sound server: the default device decides
    // With no status and no devices the answer is unknown; adding a device whose third argument
    // marks it default turns the answer into authorized.
    EXPECT_EQ(audio_stream::check_mic_permission(), "unknown");
    input->add_device(std::string("Mic"), StreamConfig{}, true);
    EXPECT_EQ(audio_stream::check_mic_permission(), "authorized");
}

TEST_F(MicTest, RequestAnswersDecidedStatusesWithoutAskingAndWaitsWithALimit) {
    // Denied (2) and authorized (3) are answered from the status alone, which the zero request
    // count confirms.
    permission->status = 2;
    EXPECT_FALSE(commands::request_mic_impl());
    permission->status = 3;
    EXPECT_TRUE(commands::request_mic_impl());
    EXPECT_EQ(permission->requests, 0);

    permission->status = 0;
    // immediate_answer makes the fake answer as soon as the request is made.
    permission->immediate_answer = true;
    EXPECT_TRUE(commands::request_mic_impl());

    permission->immediate_answer = std::nullopt;  // nobody answers in time
    EXPECT_FALSE(commands::request_mic_impl(150ms));
    // answer returning true after the 150 ms timeout means the request left its rendezvous in
    // place when it gave up.
    EXPECT_TRUE(permission->answer(true));  // a late answer finds its rendezvous alive

    // The answer arrives after 100 ms, well inside the 5000 ms limit, so the waiting request
    // receives it and returns true.
    std::thread late([&] {
        std::this_thread::sleep_for(100ms);
        permission->answer(true);
    });
    EXPECT_TRUE(commands::request_mic_impl(5000ms));
    late.join();

    permission->status = std::nullopt;
    // The internal request treats a missing sound-server status as a refusal.
    EXPECT_FALSE(commands::request_mic_permission_internal());
}

TEST_F(MicTest, ProbeCountsFramesPerChannelOnTheSelectedOrDefaultDevice) {
    // Desk Mic is the default, so it is used while nothing is selected; the device with an
    // unreadable name sits between the two named ones.
    input->add_device(std::string("Desk Mic"), StreamConfig{2, 48000, SampleFormat::f32}, true);
    input->add_device(support::err("unreadable"), StreamConfig{});
    input->add_device(std::string("USB Mic"), StreamConfig{1, 16000, SampleFormat::i16});
    voxtrel::testing::LogCapture log;
    // 10 buffers of 480 frames make 4800 frames. They are counted per channel, so the two stereo
    // channels do not double the total to 9600.
    auto feed = feeder(*input, 480, 10);  // 4800 stereo frames
    // 400 ms leaves room for all ten buffers, which arrive at least 5 ms apart.
    auto frames = commands::probe_microphone_capture_impl(400ms);
    feed.join();
    ASSERT_TRUE(frames.ok()) << frames.error();
    EXPECT_EQ(frames.value(), 4800u);
    EXPECT_TRUE(log.contains("mic probe: device=Desk Mic"));
    EXPECT_TRUE(log.contains("mic probe: sample_format=F32 sample_rate=48000 channels=2"));
    EXPECT_TRUE(log.contains("mic probe: captured 4800 frames"));

    // The last opened stream records the device it used, which shows that the selection was
    // honoured.
    audio_stream::set_selected_mic("USB Mic");
    auto feed2 = feeder(*input, 100, 3);
    ASSERT_TRUE(commands::probe_microphone_capture_impl(300ms).ok());
    feed2.join();
    EXPECT_EQ(input->streams().back()->device_name, "USB Mic");

    // An unknown name falls back to the default device. No feeder runs this time, so nothing is
    // captured and the probe returns an error instead of zero frames.
    audio_stream::set_selected_mic("Gone Mic");
    auto none = commands::probe_microphone_capture_impl(50ms);
    EXPECT_EQ(input->streams().back()->device_name, "Desk Mic");
    EXPECT_TRUE(log.contains("mic probe: selected device 'Gone Mic' not found, falling back to default"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Microphone probe started but captured no frames");
}

TEST_F(MicTest, ProbeErrors) {
    auto no_device = commands::probe_microphone_capture_impl(50ms);
    ASSERT_FALSE(no_device.ok());
    EXPECT_EQ(no_device.error(), "No microphone input device found");

    // The I32 format is refused before any stream is opened.
    auto dev = input->add_device(std::string("Pro Interface"), StreamConfig{2, 96000, SampleFormat::i32}, true);
    auto i32 = commands::probe_microphone_capture_impl(50ms);
    ASSERT_FALSE(i32.ok());
    EXPECT_EQ(i32.error(), "Unsupported microphone sample format: I32");
    EXPECT_TRUE(input->streams().empty()) << "nothing opened";

    // set_default moves the default to the new device, and its config error is quoted after the
    // fixed prefix.
    input->set_default(input->add_device(std::string("Broken"), support::err("config gone")));
    EXPECT_EQ(commands::probe_microphone_capture_impl(50ms).error(), "No default microphone config: config gone");

    input->set_default(input->add_device(std::string("Busy"), StreamConfig{}));
    // An open failure and a start failure give different messages.
    input->set_open_error("device busy");
    EXPECT_EQ(commands::probe_microphone_capture_impl(50ms).error(),
              "Failed to build microphone probe stream: device busy");
    input->set_open_error(std::nullopt);
    input->set_play_error("cannot start");
    EXPECT_EQ(commands::probe_microphone_capture_impl(50ms).error(),
              "Failed to start microphone probe stream: cannot start");
    // A stream that was built but failed to start is closed.
    EXPECT_TRUE(input->streams().back()->closed);
}

TEST_F(MicTest, ShortProbesStillWaitOneHundredMilliseconds) {
    // Even with a 50 ms duration the call takes at least 100 ms, so the probe never waits less
    // than that.
    input->add_device(std::string("Mic"), StreamConfig{1, 16000, SampleFormat::u16}, true);
    auto start = std::chrono::steady_clock::now();
    (void)commands::probe_microphone_capture_impl(50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(MicTest, LostDeviceMidProbeKeepsWhatWasCounted) {
    input->add_device(std::string("Mic"), StreamConfig{1, 16000, SampleFormat::i16}, true);
    voxtrel::testing::LogCapture log;
    std::thread t([&] {
        while (!input->push_silence(160)) std::this_thread::sleep_for(2ms);
        input->fail("device unplugged");
    });
    auto frames = commands::probe_microphone_capture_impl(200ms);
    t.join();
    ASSERT_TRUE(frames.ok());
    EXPECT_EQ(frames.value(), 160u);
    EXPECT_TRUE(log.contains("mic probe: stream error: device unplugged"));
}

TEST_F(MicTest, SelectedMicrophoneKeepsBlanksInMemoryAndTrimsTheFile) {
    voxtrel::testing::LogCapture log;
    // The name has outer blanks and inner quotes. Memory keeps it as given, the file gets the
    // trimmed form, and the log shows the optional value with its quotes escaped.
    Json named = {{"name", " Desk \"Mic\" "}};
    ASSERT_TRUE(commands::set_selected_microphone_command({"set_selected_microphone", named, nullptr}).ok());
    EXPECT_EQ(audio_stream::get_selected_mic(), " Desk \"Mic\" ");
    EXPECT_EQ(model_manager::read_setting_file("selected_microphone.txt"), "Desk \"Mic\"");
    EXPECT_NE(log.text().find(R"(commands: setting selected mic to Some(" Desk \"Mic\" "))"), std::string::npos);

    // A null name clears the value in memory and deletes the setting file under models.
    Json none = {{"name", nullptr}};
    ASSERT_TRUE(commands::set_selected_microphone_command({"set_selected_microphone", none, nullptr}).ok());
    EXPECT_EQ(audio_stream::get_selected_mic(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "models" / "selected_microphone.txt"));
    EXPECT_TRUE(log.contains("commands: setting selected mic to None"));
}

TEST_F(MicTest, InputDevicesAreReadableSortedAndUnique) {
    // The list drops the device with an unreadable name and the one without a config, collapses
    // the two beta entries, and sorts by byte value, so Alpha and Zed come before beta.
    input->add_device(std::string("beta"), StreamConfig{});
    input->add_device(std::string("Alpha"), StreamConfig{});
    input->add_device(support::err("no name"), StreamConfig{});
    input->add_device(std::string("No Config"), support::err("no config"));
    input->add_device(std::string("beta"), StreamConfig{});
    input->add_device(std::string("Zed"), StreamConfig{});
    EXPECT_EQ(audio_stream::get_input_devices(), (std::vector<std::string>{"Alpha", "Zed", "beta"}));
    // When listing fails, the result is an empty list, not an error.
    input->set_list_error("server gone");
    EXPECT_TRUE(audio_stream::get_input_devices().empty());
}
