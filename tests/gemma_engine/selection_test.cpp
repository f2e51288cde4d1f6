// Selecting, replacing and deleting a Gemma model through the model manager: which engine is
// resident afterwards, and what becomes of the runtime and its cache folder.
#include <gtest/gtest.h>

#include "main/app.h"
#include "model_manager/download.h"
#include "model_manager/selection.h"
#include "platform/shell/fake_shell.h"
#include "sherpa_engine/sherpa_engine.h"
#include "stand_in.h"
#include "test_support/speech_models.h"
#include "whisper_engine/whisper_engine.h"

namespace voxtrel::gemma_engine {
namespace {

namespace fs = std::filesystem;
using testing::kE2B;
using voxtrel::testing::ScopedEnv;

class GemmaSelectionTest : public testing::StandInTest {
protected:
    platform::FakeShell shell;

    void SetUp() override {
        StandInTest::SetUp();
        main::connect_engines();  // as the application does at start-up
        whisper_engine::unload_model();
        sherpa_engine::unload_model();
        fs::copy_file(voxtrel::testing::whisper_test_model(), models() / "ggml-tiny.bin");
    }
    void TearDown() override {
        whisper_engine::unload_model();
        StandInTest::TearDown();
    }

    // "gemma:<id>", "whisper:<file>", "onnx:<id>" joined by "+", or "none".
    std::string resident() {
        std::vector<std::string> parts;
        for (auto id : {"stt-gemma-4-e2b", "stt-gemma-4-e4b"})
            if (is_loaded(id)) parts.push_back(std::string("gemma:") + id);
        if (auto name = whisper_engine::get_whisper_model_name()) parts.push_back("whisper:" + *name);
        if (sherpa_engine::lock_active_model()->has_value()) parts.push_back("onnx");
        std::string out;
        for (const auto& p : parts) out += (out.empty() ? "" : "+") + p;
        return out.empty() ? "none" : out;
    }
    std::string last_change() {
        auto emitted = shell.emitted();
        return emitted.empty() ? "" : emitted.back().payload.get<std::string>();
    }
};

TEST_F(GemmaSelectionTest, OneEngineIsResidentAfterEachSelection) {
    ASSERT_TRUE(model_manager::select_model("tiny", &shell).ok());
    ASSERT_EQ(resident(), "whisper:ggml-tiny.bin");

    ASSERT_TRUE(model_manager::select_model(kE2B, &shell).ok());
    EXPECT_EQ(resident(), "gemma:stt-gemma-4-e2b");
    EXPECT_EQ(model_manager::get_active_model_id(), kE2B);
    EXPECT_EQ(last_change(), kE2B);
    const pid_t runtime = runtime_pid();

    ASSERT_TRUE(model_manager::select_model("tiny", &shell).ok());
    EXPECT_EQ(resident(), "whisper:ggml-tiny.bin");
    EXPECT_FALSE(testing::process_alive(runtime));

    ASSERT_TRUE(model_manager::select_model(kE2B, &shell).ok());
    const pid_t again = runtime_pid();
    ASSERT_TRUE(model_manager::select_model("stt-whisperkit", &shell).ok());
    EXPECT_EQ(resident(), "none");
    EXPECT_FALSE(testing::process_alive(again));
    EXPECT_EQ(last_change(), "stt-whisperkit");
}

TEST_F(GemmaSelectionTest, DeletingTheActiveGemmaModelStopsItAndRemovesItsCache) {
    ASSERT_TRUE(model_manager::select_model(kE2B, &shell).ok());
    const pid_t runtime = runtime_pid();
    ASSERT_TRUE(fs::is_symlink(link_of(kE2B)));

    ASSERT_TRUE(model_manager::delete_model(kE2B, &shell).ok());
    EXPECT_FALSE(fs::exists(model_file(kE2B)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link_of(kE2B).parent_path())));
    EXPECT_FALSE(testing::process_alive(runtime));
    EXPECT_EQ(resident(), "none");  // the fallback is the system recogniser: no turbo model here
    EXPECT_EQ(model_manager::get_active_model_id(), "stt-whisperkit");
    EXPECT_EQ(last_change(), "stt-whisperkit");
}

TEST_F(GemmaSelectionTest, DownloadPrecheckNeedsOnlyTheRuntimeProgram) {
    // The model is on disk, so a download that passes the runtime check stops at "already there".
    EXPECT_TRUE(model_manager::download_model(&shell, kE2B).ok());

    voxtrel::testing::TempDir empty;
    ScopedEnv path("PATH", empty.str().c_str());  // `which` cannot be run either
    ScopedEnv variable("VOXTREL_LITERT_LM_BIN", nullptr);
    auto refused = model_manager::download_model(&shell, kE2B);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("Gemma 4 E2B needs the LiteRT-LM runtime before it can be downloaded. "))
        << refused.error();
}

}  // namespace
}  // namespace voxtrel::gemma_engine
