// The resident cleanup server against the stand-in llama-server: start, reuse, failures, the
// request body and the answer checks.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "formatting_engine/formatting_engine.h"
#include "platform/child_process/fake_child_process.h"
#include "support/loopback_http.h"
#include "test_support/held_port.h"
#include "test_support/loopback_server.h"
#include "test_support/memory.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

// Passed to posix_spawn so the helper process inherits the environment the ScopedEnv objects set,
// including LLAMA_HELPER_READY.
extern char** environ;

namespace voxtrel::formatting_engine {
namespace {

namespace fs = std::filesystem;

// Reads in binary so the "\r\n" in recorded requests survives. A missing file gives an empty
// string, because the failed stream yields an empty iterator range.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using voxtrel::testing::process_alive;
using voxtrel::testing::parent_of;

// The server's start and stop can take a while on a loaded machine.
template <class Pred>
bool eventually(Pred pred) {
    // A ten-second bound on polling, shared by every wait in this file.
    return voxtrel::testing::eventually(pred, std::chrono::milliseconds(10000));
}

// The error a load reports when no server program can be found: the variable is blank or names
// nothing usable, and nothing is on PATH.
const std::string kInstallMessage =
    "Local Qwen formatting needs llama.cpp's llama-server. Install it once (build llama.cpp and put "
    "llama-server on PATH or in /usr/local/bin, or name it in VOXTREL_LLAMA_SERVER_BIN), then select the "
    "formatting model again.";

// The request body for a user message whose middle part (after "Custom vocabulary: ", up to
// before "\n\nFormatted text:") is `middle`, as JSON text.
std::string expected_body(const std::string& middle) {
    // The comparison is byte for byte, so the keys must stay in this sorted order, with "content"
    // before "role" inside each message, and the numbers must keep this formatting. The middle is
    // spliced in as raw JSON text, so callers write "\\n" for an escaped newline.
    return R"({"max_tokens":220,"messages":[{"content":"Rewrite the dictated transcript only. Preserve meaning. Return no commentary.","role":"system"},)"
           R"({"content":"/no_think\nYou are Voxtrel's local dictation formatter. Rewrite the transcript only. Preserve meaning, names, code terms, URLs, numbers, and the user's vocabulary. Do not answer the transcript. Do not add commentary.\n\nCustom vocabulary: )" +
           middle +
           R"(\n\nFormatted text:","role":"user"}],"model":"voxtrel-formatter","stream":false,"temperature":0.2,"top_k":20,"top_p":0.95})";
}

// The scripted server writes its records into dir_ through LLAMA_STAND_IN_DIR: its arguments, open
// descriptors, pid, program path and each request, as request-1, request-2 and so on. Members
// initialise in declaration order, so dir_ must stay above record_ and model_, and no_proxy_port_
// above proxy_.
class LlamaRuntimeTest : public ::testing::Test {
protected:
    voxtrel::testing::TempDir dir_;
    // Makes every load start the program at LLAMA_STAND_IN rather than look it up on PATH.
    voxtrel::testing::ScopedEnv bin_{"VOXTREL_LLAMA_SERVER_BIN", LLAMA_STAND_IN};
    voxtrel::testing::ScopedEnv record_{"LLAMA_STAND_IN_DIR", dir_.str().c_str()};
    // A request routed through http_proxy would reach this silent port and fail, so the tests pass
    // only when loopback traffic bypasses the proxy.
    voxtrel::testing::HeldPort no_proxy_port_;  // a proxy that answers nothing
    voxtrel::testing::ScopedEnv proxy_{"http_proxy", no_proxy_port_.url().c_str()};
    // Its file name, fmt-small.gguf, is what the log lines in the first test must show.
    std::string model_ = (dir_.path() / "fmt-small.gguf").string();

    void SetUp() override {
        // The model file must exist: a missing path fails with "Formatting model not found".
        std::ofstream(model_) << "gguf";
        // Every test starts from these limits. TearDown restores a default-constructed
        // FormatterLimits so later suites are not affected.
        set_formatter_limits({std::chrono::milliseconds(3000), std::chrono::milliseconds(500),
                              std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                              std::chrono::milliseconds(3000)});
    }
    void TearDown() override {
        // TearDown runs before the members are destroyed, so the server is stopped while its
        // folder and environment variables still exist.
        unload_model();
        set_formatter_limits(FormatterLimits{});
    }
};

TEST_F(LlamaRuntimeTest, StartsWithTheCommandLineAndReusesTheRunningServer) {
    voxtrel::testing::ScopedEnv mode("LLAMA_STAND_IN_MODE", "health503:3");
    voxtrel::testing::LogCapture log;
    ASSERT_TRUE(load_formatting_model(model_)) << "load";
    std::string args = read_all(dir_.path() / "args");
    EXPECT_EQ(args.substr(0, args.find("--port")), "-m\n" + model_ + "\n--host\n127.0.0.1\n");
    // Adding 7 skips the seven characters of "--port\n", landing on the first digit of the port.
    const size_t port_at = args.find("--port\n") + 7;
    const std::string port = args.substr(port_at, args.find('\n', port_at) - port_at);
    EXPECT_TRUE(log.contains("] formatter: starting resident model fmt-small.gguf on localhost:" + port + "\n"));
    EXPECT_TRUE(log.contains("] formatter: resident model ready fmt-small.gguf\n")) << log.text();
    // The remaining options must appear as one contiguous run in this order.
    EXPECT_NE(args.find("\n--alias\nvoxtrel-formatter\n--ctx-size\n4096\n--parallel\n1\n--gpu-layers\n999\n"
                        "--reasoning-format\nnone\n--log-disable\n"),
              std::string::npos);
    // The child may hold only descriptors 0, 1 and 2, so none of the test process's descriptors
    // leak into it.
    EXPECT_EQ(read_all(dir_.path() / "fds"), "0\n1\n2\n");
    EXPECT_EQ(get_formatting_model_name(), model_);
    // A second load of the same path must reuse the server: the same pid, and no log lines beyond
    // the two from the first start.
    const auto pid = resident_server_pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(load_model(model_));
    EXPECT_EQ(resident_server_pid(), pid);  // no restart, no line
    EXPECT_EQ(log.count("formatter: "), 2u) << log.text();

    // The server's parent keeps the runtime until its last process is gone: the runtime has
    // ended once that parent has.
    const pid_t keeper = parent_of(*pid);
    // Greater than 1 means the server was not reparented to init, so a separate keeper process
    // really exists.
    ASSERT_GT(keeper, 1);
    ::kill(*pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !process_alive(*pid) && !process_alive(keeper); }));
    // Once the server has died, a request reports that it stopped, rather than failing on a
    // connection.
    EXPECT_EQ(format_with_llama(model_, "hello there", "", {}).error(),
              "The local formatting runtime stopped unexpectedly");
    // This load must start a new server. The log search for "starting" begins at the "stopping"
    // line, which checks that the dead one was stopped first.
    ASSERT_TRUE(load_model(model_));
    EXPECT_NE(resident_server_pid(), pid);
    // The dead one is stopped (reaped) before the new start.
    const std::string lines = log.text();
    const size_t stopping = lines.find("] formatter: stopping resident runtime for " + model_ + "\n");
    EXPECT_NE(stopping, std::string::npos) << lines;
    EXPECT_NE(lines.find("] formatter: starting resident model ", stopping), std::string::npos) << lines;
}

TEST_F(LlamaRuntimeTest, LoadFailures) {
    // A missing file fails before any server program is involved.
    EXPECT_EQ(load_model(model_ + ".missing").error(), "Formatting model not found: " + model_ + ".missing");
    {
        voxtrel::testing::ScopedEnv mode("LLAMA_STAND_IN_MODE", "exit:3");
        // The exit status of a server that ended during startup appears in the error.
        EXPECT_EQ(load_model(model_).error(), "Local formatting runtime exited during startup (exit status: 3)");
    }
    {
        voxtrel::testing::ScopedEnv mode("LLAMA_STAND_IN_MODE", "never-listen");
        // Tighter limits make the never-listening server time out quickly instead of after the
        // fixture's limits.
        set_formatter_limits({std::chrono::milliseconds(400), std::chrono::milliseconds(100),
                              std::chrono::milliseconds(200), std::chrono::milliseconds(2000),
                              std::chrono::milliseconds(3000)});
        EXPECT_EQ(load_model(model_).error(), "Local formatting model did not become ready in time");
        EXPECT_FALSE(resident_server_pid());
        // The recorded pid has no /proc entry, so the server was killed and also reaped: a zombie
        // would still have one.
        EXPECT_FALSE(fs::exists("/proc/" + read_all(dir_.path() / "pid")));  // killed and reaped
    }
    {
        // A blank variable, with PATH holding only the temp folder, leaves no server program to
        // find.
        voxtrel::testing::ScopedEnv bin("VOXTREL_LLAMA_SERVER_BIN", "  ");
        voxtrel::testing::ScopedEnv path("PATH", dir_.str().c_str());
        EXPECT_EQ(load_model(model_).error(), kInstallMessage);
        // A missing file is reported before any program is looked for.
        EXPECT_EQ(load_model(model_ + ".missing").error(), "Formatting model not found: " + model_ + ".missing");
    }
    // After all these failures, nothing counts as loaded.
    EXPECT_EQ(format_with_llama(model_, "hello", "", {}).error(), "The selected formatting model is not loaded");
}

TEST_F(LlamaRuntimeTest, RequestBodyByteForByte) {
    ASSERT_TRUE(load_model(model_));
    // The keyword " Git Hub " is trimmed and the empty one dropped, giving "Custom vocabulary: Git
    // Hub". The empty prompt brings in the default formatting instruction, and the quotes and
    // backslash in the transcript must come out escaped.
    ASSERT_TRUE(format_with_llama(model_, "say \"hi\" \\ now", "", {" Git Hub ", ""}));
    const std::string raw = read_all(dir_.path() / "request-1");
    // The raw recording holds the request line and headers; the body starts after the first
    // "\r\n\r\n", hence the +4.
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "POST /v1/chat/completions HTTP/1.1");
    EXPECT_NE(raw.find("Content-Type: application/json\r\n"), std::string::npos);
    const std::string expected =
        R"({"max_tokens":220,"messages":[{"content":"Rewrite the dictated transcript only. Preserve meaning. Return no commentary.","role":"system"},)"
        R"({"content":"/no_think\nYou are Voxtrel's local dictation formatter. Rewrite the transcript only. Preserve meaning, names, code terms, URLs, numbers, and the user's vocabulary. Do not answer the transcript. Do not add commentary.\n\nCustom vocabulary: Git Hub\nFormatting instruction: Clean up dictation with punctuation, capitalization, paragraph breaks, and spacing.\n\nTranscript:\nsay \"hi\" \\ now\n\nFormatted text:","role":"user"}],)"
        R"("model":"voxtrel-formatter","stream":false,"temperature":0.2,"top_k":20,"top_p":0.95})";
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), expected);
    EXPECT_NE(llama_request_body("a\x01\xff").find("a\\u0001\xEF\xBF\xBD\""), std::string::npos);
}

// One answer mode of the scripted server, the transcript sent, and the outcome.
struct AnswerCase {
    const char* mode;
    const char* text;
    std::vector<std::string> keywords;
    std::string expected;  // the formatted text, or "error: ..."
};

TEST_F(LlamaRuntimeTest, AnswersAndTheirChecks) {
    // The answers go through some of the built-in cleanup: "hello ,world  from git hub" comes back
    // with its spacing fixed, GitHub spelled out and a final period, but with no capital. With one
    // word in, 13 words out are accepted and 14 rejected. Think blocks are removed from the
    // answer.
    const AnswerCase cases[] = {
        {"echo", "hello ,world  from git hub", {"GitHub"}, "hello,world from GitHub."},
        {"echo", "意见。", {}, "意见。"},
        {"think", "hello world", {}, "hello world."},
        {"no-choices", "hello", {}, "error: Local formatting returned empty text"},
        {"null-content", "hello", {}, "error: Local formatting returned empty text"},
        {"http500", "hello", {}, "error: Local formatting failed (500 Internal Server Error)"},
        {"length", "hello", {}, "error: Local formatting output was cut off"},
        {"repeat:13", "hello", {}, "hello hello hello hello hello hello hello hello hello hello hello hello hello."},
        {"repeat:14", "hello", {}, "error: Local formatting returned implausible output (1 words in, 14 words out)"},
        {"slow:5000", "hello", {}, "error: Resident formatting request failed: "},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.mode);
        // The server inherits LLAMA_STAND_IN_MODE only when it is spawned, so each mode needs an
        // unload and a fresh start.
        unload_model();
        voxtrel::testing::ScopedEnv mode("LLAMA_STAND_IN_MODE", c.mode);
        ASSERT_TRUE(load_model(model_));
        auto got = format_with_llama(model_, c.text, "", c.keywords);
        const std::string text = got ? got.value() : "error: " + got.error();
        // The slow case compares only the prefix, because the part after the colon comes from the
        // transport error.
        if (std::string(c.mode).rfind("slow", 0) == 0) EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
        else EXPECT_EQ(text, c.expected);
    }
    unload_model();
    voxtrel::testing::ScopedEnv mode("LLAMA_STAND_IN_MODE", "not-json");
    ASSERT_TRUE(load_model(model_));
    // The parser's detail follows this fixed prefix, so only the prefix is checked.
    EXPECT_EQ(format_with_llama(model_, "hello", "", {}).error().rfind("Could not read local formatting response: ", 0),
              0u);
    const std::string other = (dir_.path() / "fmt-medium.gguf").string();
    std::ofstream(other) << "gguf";
    // A request naming a different file than the loaded one is refused; it does not switch models.
    EXPECT_EQ(format_with_llama(other, "hello", "", {}).error(), "A different formatting model is loaded");
}

// A server answering without end, chunked or under a huge Content-Length, is cut off at the body
// limit: the cleanup falls back to the built-in rules, and the answer never held more memory
// than the limit and a little besides.
TEST_F(LlamaRuntimeTest, AnAnswerWithoutEndIsCutOffAtTheBodyLimit) {
    // The limit in KiB, for comparison with the /proc/self/status figures, which are in KiB.
    const int64_t limit_kib = static_cast<int64_t>(support::kLoopbackBodyLimit / 1024);
    for (const char* endless : {"endless", "endless-length"}) {
        SCOPED_TRACE(endless);
        unload_model();
        voxtrel::testing::ScopedEnv mode("LLAMA_STAND_IN_MODE", endless);
        ASSERT_TRUE(load_model(model_));
        // After the peak is reset, VmHWM minus the VmRSS read here is how far memory rose during
        // the request.
        const int64_t before = voxtrel::testing::status_kib("VmRSS");
        voxtrel::testing::reset_peak_rss();
        auto got = format_with_llama(model_, "hello", "", {});
        const int64_t grown = voxtrel::testing::status_kib("VmHWM") - before;
        // Printed for a reader of the test log only; the bound below is what is checked.
        std::printf("%s: peak %lld KiB above the %lld KiB before (limit %lld KiB)\n", endless,
                    static_cast<long long>(grown), static_cast<long long>(before), static_cast<long long>(limit_kib));
        ASSERT_FALSE(got.ok());
        // Not the request's time limit: the limit ended it.
        EXPECT_EQ(got.error(), "Could not read local formatting response: the answer is larger than 4 MiB");
        // Allows the limit times the buffer growth factor, plus 4096 KiB (4 MiB) for everything
        // else.
        EXPECT_LT(grown, limit_kib * voxtrel::testing::kGrownBufferPeakFactor + 4096);

        voxtrel::testing::LogCapture log;
        // With formatting enabled and the server failing, the built-in rules give the same text as
        // the spoken_colon row of the format_text cases, and the reason is logged.
        EXPECT_EQ(format_text_if_enabled("note colon call mom", true, "", {}, "en"), "Note: call mom.");
        EXPECT_TRUE(
            log.contains("formatting_engine: Qwen formatter failed, falling back to built-in cleanup: "
                         "Could not read local formatting response: the answer is larger than 4 MiB\n"))
            << log.text();
    }
}

TEST(LlamaChecks, SizesAndThinkBlocks) {
    // Closed blocks go with their contents, and an unclosed "<think>" drops everything after it,
    // leaving "Hello " joined to "world".
    EXPECT_EQ(strip_thinking_blocks("<think>plan</think>Hello <think>x</think>world<think>unfinished"), "Hello world");
    const std::string ten = "a b c d e f g h i j";
    // Each word is followed by a space, so words(n) holds exactly n words.
    auto words = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "w ";
        return s;
    };
    // For ten words in, 40 words out are accepted and 41 rejected; 3 are accepted and 2 rejected.
    // Both an upper and a lower bound apply.
    EXPECT_TRUE(is_plausible_reformat(ten, words(40)));
    EXPECT_FALSE(is_plausible_reformat(ten, words(41)));
    EXPECT_TRUE(is_plausible_reformat(ten, words(3)));
    EXPECT_FALSE(is_plausible_reformat(ten, words(2)));
    // These runs of ten and nine characters give 1 + 10/2 = 6 and 1 + 9/2 = 5 with integer
    // division, and an empty string gives 0.
    EXPECT_EQ(text_size_units("今日はいい天気ですね"), 1u + 10 / 2);
    EXPECT_EQ(text_size_units("今日はいい天気です"), 5u);
    EXPECT_EQ(text_size_units(""), 0u);
}

TEST_F(LlamaRuntimeTest, FormattingDoesNotWaitForALoadInProgress) {
    const std::string gate = (dir_.path() / "gate").string();
    voxtrel::testing::ScopedEnv mode("LLAMA_STAND_IN_MODE", ("gate:" + gate).c_str());
    // The scripted server does not become ready until the gate file exists, so this load blocks.
    std::thread loader([&] { (void)load_model(model_); });
    while (!LOAD_IN_FLIGHT.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The request returns at once instead of waiting for the load.
    EXPECT_EQ(format_with_llama(model_, "hello", "", {}).error(), "The formatting model is still loading");
    // Creating the gate file lets the blocked start finish.
    std::ofstream(gate) << "";
    loader.join();
    EXPECT_TRUE(format_with_llama(model_, "hello", "", {}));
}

// The port of the server started last, from its recorded arguments.
uint16_t recorded_port(const fs::path& dir) {
    // Returns 0 when no --port is recorded. stoi stops at the newline after the digits.
    const std::string args = read_all(dir / "args");
    const size_t at = args.find("--port\n");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(args.substr(at + 7)));
}

// A stranger beside the server: the server starts again in the background. A request meanwhile
// waits for that start no longer than its own limit, and the start goes on; choosing the model
// again meanwhile replaces the start, which then neither installs its server nor stops the new one.
TEST_F(LlamaRuntimeTest, ARestartBesideAStrangerIsWaitedForWithinTheRequestLimit) {
    const std::string gate = (dir_.path() / "gate").string();
    voxtrel::testing::ScopedEnv mode("LLAMA_STAND_IN_MODE", ("gate:" + gate).c_str());
    // Lets a second socket bind the server's port, so the joining HeldPort below can sit beside
    // it.
    voxtrel::testing::ScopedEnv reuse("STAND_IN_REUSEPORT", "1");
    FormatterLimits limits = formatter_limits();
    limits.ready = std::chrono::milliseconds(20000);  // the restart is not given up while the test runs
    set_formatter_limits(limits);
    voxtrel::testing::LogCapture log;
    // The gate exists for the first start so it finishes at once; removing it afterwards makes any
    // restart block.
    std::ofstream(gate).close();
    ASSERT_TRUE(load_model(model_));
    fs::remove(gate);
    const uint16_t port = recorded_port(dir_.path());
    voxtrel::testing::HeldPort stranger(voxtrel::testing::HeldPort::Kind::joining, port);
    ASSERT_TRUE(stranger.held());
    // With a stranger on the port, nothing is sent. A restart begins in the background, on a new
    // port.
    EXPECT_EQ(format_with_llama(model_, "hello", "", {}).error(),
              "The local formatting was not run: another program now listens on localhost:" + std::to_string(port) +
                  " beside the runtime; nothing was sent to it");
    ASSERT_TRUE(eventually([&] { return loading_model_path() == model_ && recorded_port(dir_.path()) != port; }))
        << log.text();

    FormatterLimits short_request = limits;
    // The request waits at most 300 ms for the blocked restart, then reports loading, and the
    // restart keeps going.
    short_request.request_total = std::chrono::milliseconds(300);
    set_formatter_limits(short_request);
    EXPECT_EQ(format_with_llama(model_, "hello", "", {}).error(), "The formatting model is still loading");
    EXPECT_EQ(loading_model_path(), model_) << "the start goes on";
    EXPECT_FALSE(resident_server_pid());

    std::ofstream(gate).close();
    // A new load replaces the pending restart. That restart must then log that it was stopped,
    // must not install its server, and must not stop this one.
    ASSERT_TRUE(load_model(model_));
    const auto chosen = resident_server_pid();
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(eventually([&] {
        return log.contains("formatter: could not start the server again: The formatting model load was stopped\n");
    })) << log.text();
    EXPECT_EQ(resident_server_pid(), chosen);
    EXPECT_TRUE(process_alive(*chosen));
    // Two ready lines: the first load and this one. The replaced restart never reached ready.
    EXPECT_EQ(log.count("formatter: resident model ready "), 2u) << log.text();
    set_formatter_limits(limits);
    auto cleaned = format_with_llama(model_, "hello", "", {});
    EXPECT_EQ(cleaned ? *cleaned : cleaned.error(), "hello.");
    // Nothing ever reached the stranger, not even in the request that found it.
    EXPECT_FALSE(stranger.was_connected());
}

TEST_F(LlamaRuntimeTest, ServerProgramLookup) {
    voxtrel::testing::TempDir bin;
    // A copy named llama-server in its own folder, found only through PATH.
    const fs::path on_path = bin.path() / "llama-server";
    fs::copy_file(LLAMA_STAND_IN, on_path);
    const std::string with_copy = bin.str() + ":/usr/bin:/bin";
    const std::string padded = std::string("  ") + LLAMA_STAND_IN + "\t";
    const std::string missing = (dir_.path() / "no-such-server").string();
    struct Case {
        const char* name;
        const char* variable;
        // A reference: the strings it names are declared above and must outlive cases.
        const std::string& path;
        std::string expected;  // the program started, or "error: ..."
    };
    const std::string plain = "/usr/bin:/bin";
    // A variable that names a file wins, after trimming. A blank one, a missing file or a folder
    // falls back to PATH, and with nothing on PATH the install message comes back.
    const Case cases[] = {
        {"the variable, trimmed", padded.c_str(), plain, LLAMA_STAND_IN},
        {"a blank variable", " ", with_copy, on_path.string()},
        {"a missing file", missing.c_str(), with_copy, on_path.string()},
        {"a folder", bin.str().c_str(), with_copy, on_path.string()},
        {"no variable", nullptr, with_copy, on_path.string()},
        {"nowhere", nullptr, plain, "error: " + kInstallMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unload_model();
        // The started program records its own path in exe. Removing the file first keeps a stale
        // record from satisfying the next case.
        fs::remove(dir_.path() / "exe");
        voxtrel::testing::ScopedEnv variable("VOXTREL_LLAMA_SERVER_BIN", c.variable);
        voxtrel::testing::ScopedEnv path("PATH", c.path.c_str());
        auto loaded = load_model(model_);
        EXPECT_EQ(loaded ? read_all(dir_.path() / "exe") : "error: " + loaded.error(), c.expected);
    }
}

TEST_F(LlamaRuntimeTest, RequestBodyEscapesTheTranscript) {
    struct Case {
        const char* name;
        std::string text, prompt;
        std::vector<std::string> keywords;
        std::string middle;  // JSON text from the vocabulary to the transcript's end
    };
    const Case cases[] = {
        {"line feeds, a tab, a control character, CJK, an invalid byte",
         "  first line\nsecond\tline \x07 \xE6\x84\x8F\xE8\xA7\x81 \xFF \n",
         "",
         {},
         "No custom vocabulary.\\nFormatting instruction: Clean up dictation with punctuation, capitalization, "
         "paragraph breaks, and spacing.\\n\\nTranscript:\\nfirst line\\nsecond\\tline \\u0007 "
         "\xE6\x84\x8F\xE8\xA7\x81 "
         "\xEF\xBF\xBD"},
        {"a prompt of the user's, two keywords",
         "ship it",
         "  Keep \"quotes\" as they are.\n",
         {"Voxtrel", "  GitHub"},
         "Voxtrel, GitHub\\nFormatting instruction: Keep \\\"quotes\\\" as they are.\\n\\nTranscript:\\nship it"},
    };
    // The second load reuses the running server, so its request is recorded as request-2 in the
    // same folder.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(load_model(model_));
        (void)format_with_llama(model_, c.text, c.prompt, c.keywords);
        const std::string raw = read_all(dir_.path() / ("request-" + std::to_string(++n)));
        EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "POST /v1/chat/completions HTTP/1.1");
        EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), expected_body(c.middle));
    }
}

// Asking for another file stops the first server before the new start. When that start fails, the
// selected name stays model_ with nothing resident, so a request reports that the model is not
// loaded.
TEST_F(LlamaRuntimeTest, AFailedSecondLoadKeepsTheFirstPathActiveAndNothingResident) {
    ASSERT_TRUE(load_model(model_));
    const auto first = resident_server_pid();
    ASSERT_TRUE(first);
    const std::string other = (dir_.path() / "fmt-medium.gguf").string();
    std::ofstream(other) << "gguf";
    {
        voxtrel::testing::ScopedEnv mode("LLAMA_STAND_IN_MODE", "exit:3");
        EXPECT_EQ(load_model(other).error(), "Local formatting runtime exited during startup (exit status: 3)");
    }
    EXPECT_EQ(get_formatting_model_name(), model_);
    EXPECT_FALSE(resident_server_pid());
    EXPECT_FALSE(process_alive(*first));  // stopped when the other file was asked for
    EXPECT_EQ(format_with_llama(model_, "hello", "", {}).error(), "The selected formatting model is not loaded");
}

// Scripted children whose status cannot be read from their start on, when asked.
class ScriptedLayer : public platform::FakeChildProcesses {
public:
    // When set, each child started afterwards fails inspection from its start on.
    std::optional<std::string> inspection_error;
    support::Result<std::unique_ptr<platform::ChildProcess>> start(const platform::ChildSpec& spec) override {
        auto started = FakeChildProcesses::start(spec);
        // back() is the child this call just started.
        if (started && inspection_error) children().back()->fail_inspection(*inspection_error);
        return started;
    }
};

TEST_F(LlamaRuntimeTest, LayerFailuresAreReported) {
    // Requests to the LoopbackServer must go direct, not through a proxy.
    voxtrel::testing::NoProxy no_proxy;
    voxtrel::testing::LoopbackServer health;  // answers the health check for the scripted child
    ASSERT_TRUE(health.running());
    health.route("/health");
    // The port is the part of the URL after its last ':'. Handing it out as the reservation makes
    // the health checks reach this server.
    const auto port = static_cast<uint16_t>(std::stoi(health.http_url().substr(health.http_url().rfind(':') + 1)));
    using Failure = platform::PortReservation::Failure;
    struct Case {
        platform::PortReservation reservation;
        const char* start_error;
        const char* inspection_error;
        std::string expected;
    };
    // Reservation failures are reported by kind (bind or read), then a failed start, then a child
    // whose inspection fails.
    const Case cases[] = {
        {{0, Failure::bind, "Address already in use"},
         nullptr,
         nullptr,
         "Could not reserve a local formatting port: Address already in use"},
        {{0, Failure::read, "Bad file descriptor"},
         nullptr,
         nullptr,
         "Could not read the local formatting port: Bad file descriptor"},
        {{port, Failure::none, ""},
         "Permission denied",
         nullptr,
         "Could not start the resident formatting runtime: Permission denied"},
        {{port, Failure::none, ""},
         nullptr,
         "Operation not permitted",
         "Could not inspect formatting runtime: Operation not permitted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        auto layer = std::make_shared<ScriptedLayer>();
        layer->set_port_answer(c.reservation);
        if (c.start_error) layer->fail_starts(c.start_error);
        layer->inspection_error = c.inspection_error ? std::optional<std::string>(c.inspection_error) : std::nullopt;
        platform::set_child_processes(layer);
        auto loaded = load_model(model_);
        EXPECT_EQ(loaded ? "ok" : loaded.error(), c.expected);
        EXPECT_FALSE(resident_server_pid());
        // After each failed load, every child that was started has been stopped.
        for (const auto& child : layer->children()) EXPECT_TRUE(child->stopped());
    }

    // A resident server whose status cannot be read any more: the request is not sent, and a
    // load keeps it resident.
    auto layer = std::make_shared<ScriptedLayer>();
    layer->set_port_answer({port, Failure::none, ""});
    platform::set_child_processes(layer);
    ASSERT_TRUE(load_model(model_));
    layer->children().back()->fail_inspection("Input/output error");
    EXPECT_EQ(format_with_llama(model_, "hello", "", {}).error(),
              "Could not inspect formatting runtime: Input/output error");
    // A load of the same model does not restart the server: it reports the inspection error and
    // leaves the server resident.
    EXPECT_EQ(load_model(model_).error(), "Could not inspect formatting runtime: Input/output error");
    EXPECT_TRUE(resident_server_pid());
    unload_model();
    EXPECT_TRUE(layer->children().back()->stopped());

    // A resident server whose listener is gone, or whose port cannot be checked: the text is not
    // sent.
    using CheckFailure = platform::PortCheck::Failure;
    struct ListenerCase {
        platform::PortCheck answer;
        std::string expected;
    };
    // No listener means the runtime stopped. Each check failure reports its reason and leaves the
    // server resident.
    const ListenerCase listener_cases[] = {
        {{platform::PortListener::nobody, CheckFailure::none, ""}, "The local formatting runtime stopped unexpectedly"},
        {{platform::PortListener::nobody, CheckFailure::system, "cannot read /proc/net/tcp: Permission denied"},
         "Could not check the formatting port: cannot read /proc/net/tcp: Permission denied"},
        {{platform::PortListener::nobody, CheckFailure::unreadable, "process 7: Permission denied"},
         "Could not check the formatting port: the formatting runtime's open files cannot be read (process 7: "
         "Permission denied); a server that is set-user-ID, has file capabilities or is not dumpable keeps them "
         "from other programs, so nothing is sent to it"},
        {{platform::PortListener::nobody, CheckFailure::hidden, "process 7: No such file or directory"},
         "Could not check the formatting port: /proc hides the formatting runtime's process (process 7: No such "
         "file or directory; mounted with hidepid), so nothing is sent to it"},
    };
    for (const ListenerCase& c : listener_cases) {
        SCOPED_TRACE(c.expected);
        layer = std::make_shared<ScriptedLayer>();
        layer->set_port_answer({port, Failure::none, ""});
        platform::set_child_processes(layer);
        ASSERT_TRUE(load_model(model_));
        layer->set_listener_answer(c.answer);
        EXPECT_EQ(format_with_llama(model_, "hello", "", {}).error(), c.expected);
        EXPECT_TRUE(resident_server_pid()) << "still resident: nothing says it ended";
        unload_model();
    }
    // Only health checks reached the server, so no case sent the transcript.
    for (const auto& request : health.requests()) EXPECT_EQ(request.at("path"), "/health");
    // Puts back the default process layer for later tests.
    platform::set_child_processes(nullptr);
}

// A layer that fails half-way through a start, while the load holds RUNTIME.
class FailingLayer : public platform::FakeChildProcesses {
public:
    support::Result<std::unique_ptr<platform::ChildProcess>> start(const platform::ChildSpec&) override {
        // Throws while the load holds RUNTIME, leaving it poisoned.
        throw std::runtime_error("the layer failed half-way");
    }
};

// RUNTIME stays poisoned for the rest of the process, so this runs in a child process of its
// own; it prints what differs and exits 1, or exits 0.
[[noreturn]] void poisoned_runtime_answers(const std::string& model) {
    std::string differences;
    auto expect = [&](const std::string& got, const std::string& want) {
        if (got != want) differences += "got '" + got + "', want '" + want + "'\n";
    };
    platform::set_child_processes(std::make_shared<FailingLayer>());
    try {
        (void)load_model(model);
        // Reached only when load_model returned instead of throwing.
        differences += "the failing layer did not throw\n";
    } catch (const std::runtime_error&) {}
    platform::set_child_processes(nullptr);
    // The in-flight flag must be cleared even though the load threw.
    expect(LOAD_IN_FLIGHT.load() ? "in flight" : "clear", "clear");
    expect(load_model(model).error(), "Formatting runtime state is unavailable");
    expect(LOAD_IN_FLIGHT.load() ? "in flight" : "clear", "clear");
    *lock_active_formatter() = model;
    expect(format_with_llama(model, "hello", "", {}).error(), "Formatting runtime state is unavailable");
    {
        voxtrel::testing::LogCapture log;
        // Unloading still clears the selection and logs, despite the poisoned state.
        unload_model();
        if (log.text().find("formatter: unloaded model\n") == std::string::npos)
            differences += "no unload line in '" + log.text() + "'\n";
    }
    expect(get_formatting_model_name().value_or("(empty)"), "(empty)");
    std::fputs(differences.c_str(), stderr);
    // _Exit runs no destructors: the child's own fixture folder, which holds the model, goes here.
    std::error_code ec;
    fs::remove_all(fs::path(model).parent_path(), ec);
    // Exit code 0 means no differences.
    std::_Exit(differences.empty() ? 0 : 1);
}

TEST_F(LlamaRuntimeTest, PoisonedRuntimeAnswersUnavailable) {
    // Running in a fresh process keeps the poisoned state out of the process that runs the other
    // tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of this one
    EXPECT_EXIT(poisoned_runtime_answers(model_), ::testing::ExitedWithCode(0), "");
}

// The thread that loads may end (a pool worker idles out): the server stays.
TEST_F(LlamaRuntimeTest, AServerOutlivesTheThreadThatStartedIt) {
    // A failed ASSERT inside the lambda ends only the lambda. The thread has ended by the time
    // join returns.
    std::thread([&] { ASSERT_TRUE(load_model(model_)); }).join();
    const auto pid = resident_server_pid();
    ASSERT_TRUE(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a wrong death signal
    EXPECT_TRUE(process_alive(*pid));
    auto text = format_with_llama(model_, "hello there", "", {});
    // The default answer is the echo passed through cleanup, hence the added period.
    EXPECT_EQ(text ? text.value() : text.error(), "hello there.");
}

// Runs only as the helper process of the next test: starts a server and waits to be killed.
TEST_F(LlamaRuntimeTest, HelperHoldsAServer) {
    const char* ready = std::getenv("LLAMA_HELPER_READY");
    // Without the variable, this test does nothing in a normal run.
    if (!ready) GTEST_SKIP() << "only run by KilledAppTakesItsServerAlong";
    ASSERT_TRUE(load_model(model_));
    // The killed helper cannot clean up after itself: the test removes its folder.
    std::ofstream(std::string(ready) + ".tmp") << *resident_server_pid() << "\n" << dir_.str();
    fs::rename(std::string(ready) + ".tmp", ready);
    // Waits here until the parent kills it.
    for (;;) ::pause();
}

TEST_F(LlamaRuntimeTest, KilledAppTakesItsServerAlong) {
    const std::string ready = (dir_.path() / "helper-ready").string();
    voxtrel::testing::ScopedEnv helper_env("LLAMA_HELPER_READY", ready.c_str());
    std::string filter = "--gtest_filter=LlamaRuntimeTest.HelperHoldsAServer";
    // Re-runs this same test binary, filtered to the helper test.
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t helper = -1;
    // environ carries LLAMA_HELPER_READY into the helper.
    ASSERT_EQ(::posix_spawn(&helper, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
    std::ifstream told(ready);
    pid_t server = -1;
    std::string helper_dir;
    told >> server >> helper_dir;
    ASSERT_TRUE(process_alive(server));

    ::kill(helper, SIGKILL);
    int status = 0;
    // Reaps the helper so its pid is not left as a zombie.
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    // Removes the helper's folder only when it lies under the temp directory, so a bad value read
    // from the file cannot delete elsewhere.
    if (helper_dir.starts_with(fs::temp_directory_path().string() + "/")) fs::remove_all(helper_dir);
    EXPECT_TRUE(eventually([&] { return !process_alive(server); })) << "the server outlived the app that started it";
}

}  // namespace
}  // namespace voxtrel::formatting_engine
