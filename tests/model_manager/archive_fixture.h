#pragma once
// Test archives made by make_archive.py (python3's tarfile and bz2), written where a download
// leaves its temporary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/json.h"
#include "test_support/source_tree.h"
#include "test_support/temp_dir.h"

namespace voxtrel::model_manager::test {

inline constexpr const char* MOONSHINE_FOLDER = "sherpa-onnx-moonshine-tiny-en-int8";

// Writes the archive described by `spec` (make_archive.py's keys) to `path`; true on success.
inline bool make_archive(const std::filesystem::path& path, const Json& spec) {
    const std::string script = (voxtrel::testing::source_tree() / "tests/model_manager/make_archive.py").string();
    const std::string spec_file = path.string() + ".json";
    { std::ofstream(spec_file) << spec.dump(); }
    const std::string out = voxtrel::testing::command_output("python3 '" + script + "' '" + path.string() + "' < '" +
                                                             spec_file + "' 2>&1 && echo made");
    std::filesystem::remove(spec_file);
    EXPECT_NE(out.find("made"), std::string::npos) << out;
    return std::filesystem::exists(path);
}

// The five files the Moonshine family needs, below `folder`, each holding `bytes` random bytes.
inline Json moonshine_entries(const std::string& folder = MOONSHINE_FOLDER, int bytes = 16) {
    Json entries = Json::array({{{"name", folder}, {"type", "dir"}}});
    for (const char* file :
         {"preprocess.onnx", "encode.int8.onnx", "uncached_decode.int8.onnx", "cached_decode.int8.onnx", "tokens.txt"})
        entries.push_back({{"name", folder + "/" + file}, {"random", bytes}});
    return entries;
}

}  // namespace voxtrel::model_manager::test
