// The load_whisper_model command: only files in the models folder are loaded.
#include <gtest/gtest.h>

#include "model_manager/models_folder.h"
#include "test_support/speech_models.h"
#include "test_support/temp_dir.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/whisper_engine.h"

namespace voxtrel::whisper_engine {
namespace {

namespace fs = std::filesystem;

class LoadCommandTest : public ::testing::Test {
protected:
    voxtrel::testing::TempDir data;
    voxtrel::testing::ScopedEnv env{"VOXTREL_DATA_DIR", data.str().c_str()};
    fs::path models = *model_manager::models_dir();

    void SetUp() override { unload_model(); }
    void TearDown() override { unload_model(); }

    dispatch::Answer load(const fs::path& path) {
        Json args = {{"path", path.string()}};
        return load_whisper_model_command(dispatch::Call{"load_whisper_model", args, nullptr});
    }
};

TEST_F(LoadCommandTest, LoadsFilesAndLinksInTheModelsFolderOnly) {
    fs::copy_file(voxtrel::testing::whisper_test_model(), models / "ggml-tiny.bin");
    auto loaded = load(models / "ggml-tiny.bin");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(get_whisper_model_name(), "ggml-tiny.bin");

    // A model kept elsewhere and linked into the folder is the user's choice.
    fs::create_symlink(voxtrel::testing::whisper_test_model(), models / "ggml-base.bin");
    ASSERT_TRUE(load(models / "ggml-base.bin").ok());
    EXPECT_EQ(get_whisper_model_name(), "ggml-base.bin");

    const fs::path outside = data.path() / "ggml-small.bin";
    fs::copy_file(voxtrel::testing::whisper_test_model(), outside);
    fs::create_directory_symlink(data.path(), models / "elsewhere");
    for (const fs::path& path : {outside, models / "elsewhere" / "ggml-small.bin", models / ".." / "ggml-small.bin"}) {
        EXPECT_EQ(load(path).error(), "Whisper model must be a file in the models folder: \"" + path.string() + "\"");
        EXPECT_EQ(get_whisper_model_name(), "ggml-base.bin") << path;  // the resident model stays
    }
    // A missing file is reported as missing, wherever it was looked for.
    EXPECT_EQ(load(data.path() / "nothing.bin").error(),
              "Model file not found: \"" + (data.path() / "nothing.bin").string() + "\"");
}

}  // namespace
}  // namespace voxtrel::whisper_engine
