#pragma once
// A private data folder and home per test, the Gemma E2B model file in it, and the stand-in
// runtime program (litert_lm_stand_in.cpp) found through VOXTREL_LITERT_LM_BIN. Its record
// file tells what the runtime was started with.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "gemma_engine/gemma_engine.h"
#include "model_manager/models_folder.h"
#include "test_support/held_port.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace voxtrel::gemma_engine::testing {

inline constexpr const char* kE2B = "stt-gemma-4-e2b";
inline constexpr const char* kE2BText = "Hello from Gemma.";

inline std::optional<std::string> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    // The file holds the given bytes and nothing older, because it is opened with truncation;
    // missing parent folders are made first.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

using voxtrel::testing::eventually;
using voxtrel::testing::process_alive;

class StandInTest : public ::testing::Test {
protected:
    voxtrel::testing::TempDir data_;
    voxtrel::testing::TempDir home_;
    voxtrel::testing::ScopedEnv data_env_{"VOXTREL_DATA_DIR", data_.str().c_str()};
    voxtrel::testing::ScopedEnv home_env_{"HOME", home_.str().c_str()};
    voxtrel::testing::ScopedEnv binary_env_{"VOXTREL_LITERT_LM_BIN", LITERT_LM_STAND_IN};
    voxtrel::testing::ScopedEnv record_env_{"LITERT_STAND_IN_RECORD", record_path().c_str()};
    // A proxy that answers nothing: the runtime's requests must never go through it.
    voxtrel::testing::HeldPort no_proxy_port_;
    voxtrel::testing::ScopedEnv proxy_{"http_proxy", no_proxy_port_.url().c_str()};
    voxtrel::testing::ScopedEnv no_proxy_{"no_proxy", nullptr};
    voxtrel::testing::ScopedEnv backend_{"VOXTREL_LITERT_BACKEND", nullptr};

    void SetUp() override {
        unload_model();
        set_runtime_limits(
            {std::chrono::milliseconds(3000), std::chrono::milliseconds(5000), std::chrono::milliseconds(20000)});
        install_model(kE2B, kE2BText);
    }
    void TearDown() override {
        unload_model();
        set_runtime_limits(RuntimeLimits{});
    }

    std::filesystem::path models() const { return data_.path() / "models"; }
    std::filesystem::path runtime_dir() const { return models() / ".litert-lm"; }
    std::filesystem::path link_of(const std::string& id) const {
        return runtime_dir() / "models" / id / "model.litertlm";
    }
    std::string record_path() const { return (data_.path() / "record.json").string(); }

    void install_model(const std::string& id, const std::string& text) const {
        const model_manager::ModelInfo* entry = model_manager::find_speech_model(id);
        ASSERT_NE(entry, nullptr);
        write_bytes(models() / std::string(entry->filename), text);
    }
    std::filesystem::path model_file(const std::string& id) const {
        return models() / std::string(model_manager::find_speech_model(id)->filename);
    }

    // What the last started runtime recorded at its start.
    nlohmann::json record() const {
        auto text = read_bytes(record_path());
        return text ? nlohmann::json::parse(*text) : nlohmann::json();
    }
    pid_t runtime_pid() const {
        auto r = record();
        return r.is_object() ? r["pid"].get<pid_t>() : -1;
    }
    std::optional<std::string> request_bytes(int n) const {
        return read_bytes(record_path() + ".request-" + std::to_string(n));
    }
    void forget_record() const {
        std::filesystem::remove(record_path());
        for (int n = 1; n < 10; ++n) std::filesystem::remove(record_path() + ".request-" + std::to_string(n));
    }
};

}  // namespace voxtrel::gemma_engine::testing
