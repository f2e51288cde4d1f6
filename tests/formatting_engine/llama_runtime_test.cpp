// The resident cleanup server against the stand-in llama-server: start, reuse, failures, the
// request body and the answer checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "formatting_engine/formatting_engine.h"
#include "test_support/temp_dir.h"

namespace voxtrel::formatting_engine {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LlamaRuntimeTest : public ::testing::Test {
protected:
    voxtrel::testing::TempDir dir_;
    voxtrel::testing::ScopedEnv bin_{"VOXTREL_LLAMA_SERVER_BIN", LLAMA_STAND_IN};
    voxtrel::testing::ScopedEnv record_{"LLAMA_STAND_IN_DIR", dir_.str().c_str()};
    voxtrel::testing::ScopedEnv proxy_{"http_proxy", "http://127.0.0.1:9"};
    std::string model_ = (dir_.path() / "fmt-small.gguf").string();

    void SetUp() override {
        std::ofstream(model_) << "gguf";
        set_formatter_limits({std::chrono::milliseconds(3000), std::chrono::milliseconds(500),
                              std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                              std::chrono::milliseconds(3000)});
    }
    void TearDown() override {
        unload_model();
        set_formatter_limits(FormatterLimits{});
    }
};

TEST_F(LlamaRuntimeTest, StartsWithTheCommandLineAndReusesTheRunningServer) {
    voxtrel::testing::ScopedEnv mode("LLAMA_STAND_IN_MODE", "health503:3");
    ASSERT_TRUE(load_formatting_model(model_)) << "load";
    std::string args = read_all(dir_.path() / "args");
    EXPECT_EQ(args.substr(0, args.find("--port")), "-m\n" + model_ + "\n--host\n127.0.0.1\n");
    EXPECT_NE(args.find("\n--alias\nvoxtrel-formatter\n--ctx-size\n4096\n--parallel\n1\n--gpu-layers\n999\n"
                        "--reasoning-format\nnone\n--log-disable\n"),
              std::string::npos);
    EXPECT_EQ(read_all(dir_.path() / "fds"), "0\n1\n2\n");
    EXPECT_EQ(get_formatting_model_name(), model_);
    const auto pid = resident_server_pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(load_model(model_));
    EXPECT_EQ(resident_server_pid(), pid);  // no restart

    ::kill(*pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(format_with_llama(model_, "hello there", "", {}).error(),
              "The local formatting runtime stopped unexpectedly");
    ASSERT_TRUE(load_model(model_));
    EXPECT_NE(resident_server_pid(), pid);
}

TEST_F(LlamaRuntimeTest, LoadFailures) {
    EXPECT_EQ(load_model(model_ + ".missing").error(), "Formatting model not found: " + model_ + ".missing");
    {
        voxtrel::testing::ScopedEnv mode("LLAMA_STAND_IN_MODE", "exit:3");
        EXPECT_EQ(load_model(model_).error(), "Local formatting runtime exited during startup (exit status: 3)");
    }
    {
        voxtrel::testing::ScopedEnv mode("LLAMA_STAND_IN_MODE", "never-listen");
        set_formatter_limits({std::chrono::milliseconds(400), std::chrono::milliseconds(100),
                              std::chrono::milliseconds(200), std::chrono::milliseconds(2000),
                              std::chrono::milliseconds(3000)});
        EXPECT_EQ(load_model(model_).error(), "Local formatting model did not become ready in time");
        EXPECT_FALSE(resident_server_pid());
    }
    {
        voxtrel::testing::ScopedEnv bin("VOXTREL_LLAMA_SERVER_BIN", "  ");
        voxtrel::testing::ScopedEnv path("PATH", dir_.str().c_str());
        EXPECT_EQ(load_model(model_).error(),
                  "Local Qwen formatting needs llama.cpp. Install it once with `brew install llama.cpp`, then "
                  "select the formatting model again.");
    }
    EXPECT_EQ(format_with_llama(model_, "hello", "", {}).error(), "The selected formatting model is not loaded");
}

TEST_F(LlamaRuntimeTest, RequestBodyByteForByte) {
    ASSERT_TRUE(load_model(model_));
    ASSERT_TRUE(format_with_llama(model_, "say \"hi\" \\ now", "", {" Git Hub ", ""}));
    const std::string raw = read_all(dir_.path() / "request-1");
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "POST /v1/chat/completions HTTP/1.1");
    EXPECT_NE(raw.find("Content-Type: application/json\r\n"), std::string::npos);
    const std::string expected =
        R"({"max_tokens":220,"messages":[{"content":"Rewrite the dictated transcript only. Preserve meaning. Return no commentary.","role":"system"},)"
        R"({"content":"/no_think\nYou are Voxtrel's local dictation formatter. Rewrite the transcript only. Preserve meaning, names, code terms, URLs, numbers, and the user's vocabulary. Do not answer the transcript. Do not add commentary.\n\nCustom vocabulary: Git Hub\nFormatting instruction: Clean up dictation with punctuation, capitalization, paragraph breaks, and spacing.\n\nTranscript:\nsay \"hi\" \\ now\n\nFormatted text:","role":"user"}],)"
        R"("model":"voxtrel-formatter","stream":false,"temperature":0.2,"top_k":20,"top_p":0.95})";
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), expected);
    EXPECT_NE(llama_request_body("a\x01\xff").find("a\\u0001\xEF\xBF\xBD\""), std::string::npos);
}

struct AnswerCase {
    const char* mode;
    const char* text;
    std::vector<std::string> keywords;
    std::string expected;  // the formatted text, or "error: ..."
};

TEST_F(LlamaRuntimeTest, AnswersAndTheirChecks) {
    const AnswerCase cases[] = {
        {"echo", "hello ,world  from git hub", {"GitHub"}, "hello,world from GitHub."},
        {"echo", "意见。", {}, "意见。"},
        {"think", "hello world", {}, "hello world."},
        {"no-choices", "hello", {}, "error: Local formatting returned empty text"},
        {"null-content", "hello", {}, "error: Local formatting returned empty text"},
        {"http500", "hello", {}, "error: Local formatting failed (500 Internal Server Error)"},
        {"length", "hello", {}, "error: Local formatting output was cut off"},
        {"slow:5000", "hello", {}, "error: Resident formatting request failed: "},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.mode);
        unload_model();
        voxtrel::testing::ScopedEnv mode("LLAMA_STAND_IN_MODE", c.mode);
        ASSERT_TRUE(load_model(model_));
        auto got = format_with_llama(model_, c.text, "", c.keywords);
        const std::string text = got ? got.value() : "error: " + got.error();
        if (std::string(c.mode).rfind("slow", 0) == 0) EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
        else EXPECT_EQ(text, c.expected);
    }
    unload_model();
    voxtrel::testing::ScopedEnv mode("LLAMA_STAND_IN_MODE", "not-json");
    ASSERT_TRUE(load_model(model_));
    EXPECT_EQ(format_with_llama(model_, "hello", "", {}).error().rfind("Could not read local formatting response: ", 0), 0u);
}

TEST(LlamaChecks, SizesAndThinkBlocks) {
    EXPECT_EQ(strip_thinking_blocks("<think>plan</think>Hello <think>x</think>world<think>unfinished"), "Hello world");
    const std::string ten = "a b c d e f g h i j";
    auto words = [](int n) { std::string s; for (int i = 0; i < n; ++i) s += "w "; return s; };
    EXPECT_TRUE(is_plausible_reformat(ten, words(40)));
    EXPECT_FALSE(is_plausible_reformat(ten, words(41)));
    EXPECT_TRUE(is_plausible_reformat(ten, words(3)));
    EXPECT_FALSE(is_plausible_reformat(ten, words(2)));
    EXPECT_EQ(text_size_units("今日はいい天気ですね"), 1u + 10 / 2);
    EXPECT_EQ(text_size_units("今日はいい天気です"), 5u);
    EXPECT_EQ(text_size_units(""), 0u);
}

TEST_F(LlamaRuntimeTest, FormattingDoesNotWaitForALoadInProgress) {
    const std::string gate = (dir_.path() / "gate").string();
    voxtrel::testing::ScopedEnv mode("LLAMA_STAND_IN_MODE", ("gate:" + gate).c_str());
    std::thread loader([&] { (void)load_model(model_); });
    while (!LOAD_IN_FLIGHT.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(format_with_llama(model_, "hello", "", {}).error(), "The formatting model is still loading");
    std::ofstream(gate) << "";
    loader.join();
    EXPECT_TRUE(format_with_llama(model_, "hello", "", {}));
}

}  // namespace
}  // namespace voxtrel::formatting_engine
