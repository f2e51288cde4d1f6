// The whisper engine on a generated model: loading and its same-name rule, transcription and
// its parameters, and the failures of damaged input.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "test_support/speech_models.h"
#include "test_support/temp_dir.h"
#include "whisper_engine/whisper_engine.h"
#include "whisper_engine/whisper_params.h"

namespace voxtrel::whisper_engine {
namespace {

namespace fs = std::filesystem;
using voxtrel::testing::LogCapture;

using voxtrel::testing::contains;

class WhisperEngineTest : public ::testing::Test {
protected:
    voxtrel::testing::TempDir dir;
    void SetUp() override { unload_model(); }
    void TearDown() override { unload_model(); }

    fs::path copy_model(const std::string& name) {
        fs::path to = dir.path() / name;
        fs::create_directories(to.parent_path());
        fs::copy_file(voxtrel::testing::whisper_test_model(), to, fs::copy_options::overwrite_existing);
        return to;
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path to = dir.path() / name;
        std::ofstream(to, std::ios::binary) << bytes;
        return to;
    }
    std::vector<float> speech() { return voxtrel::testing::to_floats(voxtrel::testing::speech_like(32000)); }
};

TEST_F(WhisperEngineTest, ScriptedModelSaysItsText) {
    const fs::path model = copy_model("ggml-tiny.bin");
    LogCapture log;
    ASSERT_TRUE(load_model(model).ok());
    EXPECT_TRUE(is_loaded());
    EXPECT_EQ(get_whisper_model_name(), "ggml-tiny.bin");
    for (std::string language : {"en", "", "fr"}) {
        auto text = transcribe(speech(), language, {"Alpha", "Beta"});
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(*text, voxtrel::testing::kWhisperTestText) << language;
    }
    const std::string lines = log.text();
    EXPECT_TRUE(contains(lines, "whisper: loading model from \"" + model.string() + "\""));
    EXPECT_TRUE(contains(lines, "whisper: model loaded: ggml-tiny.bin"));
    EXPECT_TRUE(contains(lines, "whisper: transcribed 1 segments, " +
                                    std::to_string(std::strlen(voxtrel::testing::kWhisperTestText)) + " chars"));
}

TEST_F(WhisperEngineTest, SameFileNameElsewhereCountsAsLoaded) {
    ASSERT_TRUE(load_model(copy_model("a/ggml-tiny.bin")).ok());
    LogCapture log;
    // The second file is not even a model: only the name is compared.
    fs::create_directories(dir.path() / "b");
    ASSERT_TRUE(load_model(write("b/ggml-tiny.bin", "not a model")).ok());
    EXPECT_TRUE(log.contains("whisper: model already loaded: ggml-tiny.bin"));
    EXPECT_TRUE(transcribe(speech(), "en", {}).ok());
}

TEST_F(WhisperEngineTest, FailedLoadOfAnotherFileLeavesNothingResident) {
    ASSERT_TRUE(load_model(copy_model("ggml-tiny.bin")).ok());
    auto loaded = load_model(write("ggml-base.bin", "not a model"));
    EXPECT_EQ(loaded.error(), "Failed to load whisper model: Failed to create a new whisper context.");
    EXPECT_FALSE(is_loaded());
    EXPECT_EQ(transcribe(speech(), "en", {}).error(), "No whisper model loaded");
}

TEST_F(WhisperEngineTest, PathsThatNeverReachTheLibraryKeepTheResidentModel) {
    ASSERT_TRUE(load_model(copy_model("ggml-tiny.bin")).ok());
    const fs::path missing = dir.path() / "missing.bin";
    EXPECT_EQ(load_model(missing).error(), "Model file not found: \"" + missing.string() + "\"");

    // With a NUL the system would see the existing prefix; the whole name does not exist.
    std::string with_nul = dir.path().string() + "/ggml-tiny.bin";
    with_nul.push_back('\0');
    with_nul += "x";
    EXPECT_EQ(load_model(fs::path(with_nul)).error(),
              "Model file not found: \"" + dir.path().string() + "/ggml-tiny.bin\\0x\"");

    const fs::path latin1 = copy_model("mod\xE8le.bin");
    EXPECT_EQ(load_model(latin1).error(), "Invalid path encoding");
    LogCapture log;
    (void)load_model(latin1);
    EXPECT_TRUE(log.contains("whisper: loading model from \"" + dir.path().string() + "/mod\\xE8le.bin\""));

    EXPECT_EQ(get_whisper_model_name(), "ggml-tiny.bin");
}

TEST_F(WhisperEngineTest, HeaderCutFileFailsAtInferenceWithoutACrash) {
    std::ifstream in(voxtrel::testing::whisper_test_model(), std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    const fs::path cut = write("ggml-cut.bin", head);
    ASSERT_TRUE(load_model(cut).ok());  // the header parses, the tensors are simply absent
    auto text = transcribe(speech(), "en", {});
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.error().starts_with("Whisper inference failed: ")) << text.error();
    EXPECT_TRUE(is_loaded());
}

TEST_F(WhisperEngineTest, NoSegmentsIsAnEmptyTranscript) {
    ASSERT_TRUE(load_model(voxtrel::testing::silent_whisper_test_model()).ok());
    LogCapture log;
    auto text = transcribe(speech(), "en", {});
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "");
    EXPECT_TRUE(log.contains("whisper: transcribed 0 segments, 0 chars"));
}

TEST_F(WhisperEngineTest, BadRequestsAreRefusedBeforeInference) {
    ASSERT_TRUE(load_model(copy_model("ggml-tiny.bin")).ok());
    EXPECT_EQ(transcribe({}, "en", {}).error(), "Whisper inference failed: Input sample buffer was empty.");
    EXPECT_EQ(transcribe(speech(), std::string("e\0n", 3), {}).error(),
              "Whisper inference failed: A null byte was detected in a user-provided string. Index: 1");
    // "Glossary: " is 10 bytes, "Al" 2 more.
    EXPECT_EQ(transcribe(speech(), "en", {std::string("Al\0pha", 6)}).error(),
              "Whisper inference failed: A null byte was detected in a user-provided string. Index: 12");
    EXPECT_TRUE(transcribe(speech(), "en", {}).ok());  // the model is still usable
}

TEST_F(WhisperEngineTest, UnloadWithNothingResidentOnlyLogs) {
    LogCapture log;
    unload_model();
    EXPECT_TRUE(log.contains("whisper: unloading model"));
    EXPECT_FALSE(is_loaded());
    EXPECT_EQ(get_whisper_model_name(), std::nullopt);
}

TEST(WhisperParams, BuiltForLanguageAndVocabulary) {
    EXPECT_EQ(initial_prompt_for({}), "");
    EXPECT_EQ(initial_prompt_for({"Alpha", "Beta"}), "Glossary: Alpha, Beta.");
    EXPECT_EQ(initial_prompt_for({" spaced ", ""}), "Glossary:  spaced , .");

    const std::string empty, fr = "fr", prompt = initial_prompt_for({"Alpha", "Beta"});
    const whisper_full_params defaults = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    const whisper_full_params none = transcription_params(empty, empty);
    EXPECT_STREQ(none.language, defaults.language);
    EXPECT_STREQ(none.language, "en");
    EXPECT_EQ(none.initial_prompt, nullptr);
    const whisper_full_params set = transcription_params(fr, prompt);
    EXPECT_STREQ(set.language, "fr");
    EXPECT_STREQ(set.initial_prompt, "Glossary: Alpha, Beta.");
    for (const auto& p : {none, set}) {
        EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
        EXPECT_EQ(p.greedy.best_of, 1);
        EXPECT_EQ(p.n_threads, 4);
        EXPECT_FALSE(p.print_special);
        EXPECT_FALSE(p.print_progress);
        EXPECT_FALSE(p.print_realtime);
        EXPECT_FALSE(p.print_timestamps);
        EXPECT_TRUE(p.suppress_blank);
        EXPECT_TRUE(p.suppress_nst);
        EXPECT_EQ(p.no_timestamps, defaults.no_timestamps);  // timestamp decoding stays as the library has it
    }

    const whisper_context_params c = context_params();
    EXPECT_TRUE(c.use_gpu);
    EXPECT_FALSE(c.flash_attn);
    EXPECT_EQ(c.gpu_device, 0);
    EXPECT_FALSE(c.dtw_token_timestamps);
    EXPECT_EQ(c.dtw_mem_size, 134217728u);
}

}  // namespace
}  // namespace voxtrel::whisper_engine
