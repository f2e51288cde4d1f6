// A whole dictation on a selected local model: start, captured audio, stop, transcript.
#include <gtest/gtest.h>

#include "main/app.h"
#include "model_manager/selection.h"
#include "recording_fixture.h"
#include "sherpa_engine/sherpa_engine.h"
#include "test_support/speech_models.h"
#include "whisper_engine/whisper_engine.h"

namespace voxtrel::audio_stream {
namespace {

namespace fs = std::filesystem;
using testing::RecordingTest;

class LocalModelDictation : public RecordingTest {
protected:
    void SetUp() override {
        RecordingTest::SetUp();
        main::connect_engines();  // as the application does at start-up
    }
    void TearDown() override {
        // Both engines are unloaded whichever model the test selected, so a model made resident
        // here is not left loaded for the next test; this runs before the base TearDown uninstalls
        // the fakes.
        whisper_engine::unload_model();
        sherpa_engine::unload_model();
        RecordingTest::TearDown();
    }

    void provide(const fs::path& source, std::string_view id) {
        // The destination comes from the catalogue entry for `id`, under the temporary data
        // folder, so the id must be in the catalogue. A recursive copy handles folder models as
        // well as single-file ones.
        const fs::path to = model_manager::model_path(model_manager::find_speech_model(id)->filename);
        fs::create_directories(to.parent_path());
        fs::copy(source, to, fs::copy_options::recursive);
    }

    support::Result<std::string> dictate(std::vector<int16_t> speech) {
        // 16 kHz matches the rate of the speech samples, so 32000 samples are two seconds of
        // audio.
        default_mic(16000);
        if (!start_stream(nullptr)) return support::err("did not start");
        // Feeds the audio in 1600-sample pushes, 0.1 s each at 16 kHz: 32000 samples give 20
        // pushes. The min bounds a final chunk when the length is not a multiple of 1600.
        for (size_t at = 0; at < speech.size(); at += 1600)
            push_i16(std::vector<int16_t>(speech.begin() + at, speech.begin() + std::min(speech.size(), at + 1600)));
        // The result is the transcript or the error from stop_dictation.
        return stop_dictation();
    }
};

TEST_F(LocalModelDictation, SelectedWhisperModelWritesItsText) {
    provide(voxtrel::testing::whisper_test_model(), "tiny");
    set_stt_config("whisper", "en", {}, false, "");
    ASSERT_TRUE(model_manager::select_model("tiny", nullptr).ok());
    auto text = dictate(voxtrel::testing::speech_like(32000));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, voxtrel::testing::kWhisperTestText);
}

TEST_F(LocalModelDictation, SelectedTransducerWritesItsText) {
    provide(voxtrel::testing::transducer_test_model(), "stt-parakeet");
    // The engine setting stays "whisper" in all three tests; the selected model differs. The
    // keyword list holds "Voxtrel", and the expected text spells it the same way.
    set_stt_config("whisper", "en", {"Voxtrel"}, false, "");
    ASSERT_TRUE(model_manager::select_model("stt-parakeet", nullptr).ok());
    auto text = dictate(voxtrel::testing::speech_like(32000));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "hello Voxtrel");
}

TEST_F(LocalModelDictation, SelectedMoonshineWritesItsText) {
    provide(voxtrel::testing::moonshine_test_model(), "stt-moonshine");
    set_stt_config("whisper", "en", {}, false, "");
    ASSERT_TRUE(model_manager::select_model("stt-moonshine", nullptr).ok());
    auto text = dictate(voxtrel::testing::speech_like(32000));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, voxtrel::testing::kMoonshineTestText);
}

}  // namespace
}  // namespace voxtrel::audio_stream
