/*
 * Gives recording tests a gtest base fixture that swaps every platform service the recording code
 * touches for a scripted fake, plus a helper that builds stream configs. Members point
 * VOXTREL_DATA_DIR at a temporary folder while the fixture is constructed, before SetUp runs.
 * SetUp then installs the fakes and clears leftover state. TearDown first stops any capture and
 * restores system audio, and only after that uninstalls the fakes, so the stop still reaches the
 * fakes. Derived fixtures call this SetUp first and this TearDown last. Helpers add a default
 * device, push 16-bit samples into the open stream, and put a catalogue model on disk as the
 * active one.
 */
#pragma once
// A recording test's world: a temporary data folder, scripted capture devices, microphone
// permission, speech recogniser and helper programs, and a clock whose sleeps are instant.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "audio_stream/audio_stream.h"
#include "audio_stream/microphone.h"
#include "model_manager/catalogue.h"
#include "model_manager/models_folder.h"
#include "model_manager/required_files.h"
#include "platform/audio_input/fake_audio_input.h"
#include "platform/clock/fake_clock.h"
#include "platform/command_runner/fake_command_runner.h"
#include "platform/mic_permission/fake_mic_permission.h"
#include "platform/recognizer/fake_recognizer.h"
#include "test_support/temp_dir.h"

namespace voxtrel::audio_stream::testing {

// Only channels, rate and format are set; every other StreamConfig field keeps its default.
inline platform::StreamConfig config(uint16_t channels, uint32_t rate, platform::SampleFormat format) {
    platform::StreamConfig c;
    c.channels = channels;
    c.sample_rate = rate;
    c.format = format;
    return c;
}

class RecordingTest : public ::testing::Test {
protected:
    voxtrel::testing::TempDir data;
    // data is declared before data_env, so the folder exists before its path is read into the
    // environment variable.
    voxtrel::testing::ScopedEnv data_env{"VOXTREL_DATA_DIR", data.str().c_str()};
    std::shared_ptr<platform::FakeAudioInput> audio = std::make_shared<platform::FakeAudioInput>();
    std::shared_ptr<platform::FakeMicPermission> mic = std::make_shared<platform::FakeMicPermission>();
    std::shared_ptr<platform::FakeCommandRunner> runner = std::make_shared<platform::FakeCommandRunner>();
    std::shared_ptr<platform::FakeSpeechRecognition> speech_owner = std::make_shared<platform::FakeSpeechRecognition>();
    // Aliases the object held by speech_owner; it stays valid for the fixture's lifetime because
    // the owner is a member too.
    platform::FakeSpeechRecognition& speech = *speech_owner;
    std::shared_ptr<platform::FakeClock> clock_owner = std::make_shared<platform::FakeClock>();
    platform::FakeClock& clock = *clock_owner;
    // A derived fixture can set this to false before SetUp runs to leave the clock service
    // uninstalled.
    bool use_fake_clock = true;

    void SetUp() override {
        mic->status = 3;
        platform::set_audio_input(audio);
        platform::set_mic_permission(mic);
        platform::set_command_runner(runner);
        platform::set_speech_recognition(speech_owner);
        if (use_fake_clock) platform::set_clock(clock_owner);
        // Clears any microphone choice and drains a stored transcription error left by an earlier
        // test, so each test sees only errors of its own.
        set_selected_mic(std::nullopt);
        take_last_transcription_error();
    }

    void TearDown() override {
        (void)stop_capture();
        restore_system_audio_after_recording();
        take_last_transcription_error();
        platform::set_clock(nullptr);
        platform::set_speech_recognition(nullptr);
        platform::set_command_runner(nullptr);
        platform::set_mic_permission(nullptr);
        platform::set_audio_input(nullptr);
    }

    // A default microphone at `rate` Hz.
    std::shared_ptr<platform::FakeInputDevice> default_mic(uint32_t rate = 48000, uint16_t channels = 1,
                                                           platform::SampleFormat format = platform::SampleFormat::i16,
                                                           std::string name = "Built-in Mic") {
        return audio->add_device(std::move(name), config(channels, rate, format), true);
    }

    void push_i16(std::vector<int16_t> samples, uint16_t channels = 1) {
        // The frame count is samples divided by channels; integer division drops a trailing
        // partial frame. The buffer points into `samples`, which lives until push returns.
        platform::AudioBuffer b{samples.data(), samples.size() / channels, channels, platform::SampleFormat::i16};
        ASSERT_TRUE(audio->push(b));
    }

    // Makes the first catalogue entry with `engine` present on disk and the active model.
    const model_manager::ModelInfo& activate_model_with_engine(std::string_view engine) {
        const model_manager::ModelInfo* found = nullptr;
        for (const auto& entry : model_manager::SPEECH_MODELS)
            if ((engine == "sherpa_" ? model_manager::is_sherpa_engine(entry.engine) : entry.engine == engine)) {
                found = &entry;
                break;
            }
        EXPECT_NE(found, nullptr);
        auto path = model_manager::model_path(found->filename);
        std::filesystem::create_directories(path.parent_path());
        // Sherpa models are folders holding each required file; the others are a single file. The
        // content "x" only makes the files exist.
        if (model_manager::is_sherpa_engine(found->engine)) {
            std::filesystem::create_directories(path);
            for (auto file : model_manager::required_files_for(found->engine))
                std::ofstream(path / std::string(file)) << "x";
        } else {
            std::ofstream(path) << "x";
        }
        // The read-back check confirms that the id was stored as active.
        model_manager::set_active_model_id(found->id);
        EXPECT_EQ(model_manager::get_active_model_id(), found->id);
        return *found;
    }
};

}  // namespace voxtrel::audio_stream::testing
