#pragma once
// A private data folder per test, and helpers that put model artifacts into it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "model_manager/model_manager.h"
#include "test_support/temp_dir.h"

namespace voxtrel::model_manager::test {

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ModelsFolderTest : public ::testing::Test {
protected:
    voxtrel::testing::TempDir data_;
    voxtrel::testing::ScopedEnv env_{"VOXTREL_DATA_DIR", data_.str().c_str()};

    std::filesystem::path models() const { return data_.path() / "models"; }

    // Puts the artifact of a speech entry on disk: a folder with every required file for the
    // ONNX families, a small file for the others.
    void install(std::string_view id) const {
        const ModelInfo* entry = find_speech_model(id);
        ASSERT_NE(entry, nullptr) << id;
        const auto path = models() / std::string(entry->filename);
        if (is_sherpa_engine(entry->engine)) {
            for (auto file : required_files_for(entry->engine)) write_file(path / std::string(file), "x");
        } else {
            write_file(path, "model");
        }
    }

    std::optional<std::string> active_file() const { return read_file(models() / "active_model.txt"); }
};

}  // namespace voxtrel::model_manager::test
