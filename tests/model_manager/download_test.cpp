/*
 * Drives the model download commands end to end, each through the dispatcher, against a loopback
 * HTTP server whose routes describe what to send. The fixture points the whisper, sherpa, gemma
 * and cleanup base addresses at that server. Each test then checks the answer text, the log, the
 * progress events emitted on the fake shell, and what is left in the models folder. The cases
 * cover HTTP failures, redirect limits, stalls, the size rules and cancellation. They also cover
 * stale and locked temporaries, parallel downloads, the refusal of an https-to-http redirect, and
 * unpacking an archive. A PendingCommand is kept alive wherever the test must act while a download
 * is still running.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive_fixture.h"
#include "fixture.h"
#include "main/app.h"
#include "main/dispatcher.h"
#include "model_manager/http_client.h"
#include "platform/command_runner/fake_command_runner.h"
#include "platform/shell/fake_shell.h"
#include "test_support/held_port.h"
#include "test_support/loopback_server.h"
#include "test_support/nfs_lock.h"
#include "test_support/spawn.h"
#include "test_support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace voxtrel::model_manager::test {
namespace {

using voxtrel::testing::LoopbackServer;
using voxtrel::testing::ScopedEnv;

constexpr uint64_t kTinyQ5 = 32152673;  // catalogue size of "tiny-q5"
// Integer division rounds down: 32152673 / 2 is 16076336, the smallest body the half-size rule
// accepts for this model.
constexpr uint64_t kTinyQ5Half = kTinyQ5 / 2;
constexpr const char* kTinyQ5Path = "/w/resolve/main/ggml-tiny-q5_1.bin";
constexpr const char* kSmallCleanupPath = "/c/Qwen3-0.6B-GGUF/resolve/main/Qwen3-0.6B-Q4_K_M.gguf";
// 25 bytes is the length of the error page served in the cases that use this text.
const std::string kTinyQ5Small =
    "Downloaded file for ggml-tiny-q5_1.bin is implausibly small (25 bytes, expected roughly 32152673). The server "
    "most likely returned an error page instead of the model.";

// A command answered through the dispatcher, as the page gets it: "" for success, else the text.
class PendingCommand {
public:
    // Dispatches on construction. The answer callback may run on another thread, so it stores the
    // text under the mutex and wakes wait().
    PendingCommand(std::string_view name, std::string_view id, platform::Shell* app) {
        EXPECT_TRUE(dispatch::dispatch(name, Json{{"id", std::string(id)}}, app, [this](dispatch::Answer a) {
            std::lock_guard<std::mutex> lock(mutex_);
            answer_ = a.ok() ? "" : a.error();
            ready_.notify_all();
        }));
    }
    bool answered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answer_.has_value();
    }
    // Waits up to 60 s. A command that never answers yields "no answer", so the comparison fails
    // instead of hanging.
    std::string wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(ready_.wait_for(lock, 60s, [&] { return answer_.has_value(); }));
        return answer_.value_or("no answer");
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<std::string> answer_;
};

// Members are built in declaration order, so the server is listening before the environment
// overrides read its addresses.
class DownloadTest : public ModelsFolderTest {
protected:
    voxtrel::testing::NoProxy no_proxy_;
    LoopbackServer server_;
    ScopedEnv whisper_{"VOXTREL_WHISPER_BASE_URL", server_.http_url("/w").c_str()};
    ScopedEnv sherpa_{"VOXTREL_SHERPA_BASE_URL", server_.http_url("/s").c_str()};
    ScopedEnv gemma_{"VOXTREL_GEMMA_BASE_URL", server_.http_url("/g").c_str()};
    ScopedEnv cleanup_{"VOXTREL_CLEANUP_BASE_URL", server_.http_url("/c").c_str()};
    platform::FakeShell app_;

    void SetUp() override {
        ModelsFolderTest::SetUp();
        main::connect_engines();  // as the application does at start-up
    }

    // Undoes the process-wide settings a test may have changed, so later tests get the default
    // timeouts, no extra CA file and no fake command runner.
    void TearDown() override {
        set_download_timeouts({});
        set_download_ca_file("");
        platform::set_command_runner(nullptr);
    }

    std::string run(std::string_view command, std::string_view id) { return PendingCommand(command, id, &app_).wait(); }

    // Returns the payloads of the emitted events with this name, in order; by default these are
    // the speech download's progress events.
    std::vector<Json> events(std::string_view name = "model-download-progress") {
        std::vector<Json> payloads;
        for (const auto& e : app_.emitted())
            if (e.event == name) payloads.push_back(e.payload);
        return payloads;
    }

    // Returns the names directly inside the models folder; a missing folder reads as empty.
    std::set<std::string> folder() const {
        std::set<std::string> names;
        if (fs::exists(models()))
            for (const auto& e : fs::directory_iterator(models())) names.insert(e.path().filename().string());
        return names;
    }

    size_t requests_for(std::string_view path) {
        size_t n = 0;
        for (const auto& r : server_.requests()) n += r.at("path") == path;
        return n;
    }

    // Polls every 20 ms for up to 10 s, so the test acts only once the server has seen the
    // request.
    void wait_for_requests(std::string_view path, size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (requests_for(path) < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_GE(requests_for(path), count) << path;
    }
};

// A write past `bytes` into any file fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    // Lowers only the soft limit and ignores SIGXFSZ for the whole process. The destructor
    // restores both, which is why copying is deleted.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

// Builds the exact payload a progress event must have, with error null.
Json progress(std::string_view id, uint64_t downloaded, uint64_t total, bool done) {
    return Json{
        {"id", std::string(id)}, {"downloaded", downloaded}, {"total", total}, {"done", done}, {"error", nullptr}};
}

TEST_F(DownloadTest, FailuresAServerOrTheFolderCanCause) {
    // The second value, 1 s, is the idle limit, as the stall test below names it, which is well
    // under the 2500 ms stalls in these cases.
    set_download_timeouts({30s, 1s});
    // Builds a chain from /hop/1 to /hop/10, each redirecting to the next, with the body at
    // /hop/11. Starting from the model path, the route to /hop/1 makes 11 redirects in all, while
    // a route to /hop/2 makes 10.
    for (int hop = 1; hop < 11; ++hop)
        server_.route("/hop/" + std::to_string(hop), {{"location", "/hop/" + std::to_string(hop + 1)}});
    server_.route("/hop/11", {{"size", kTinyQ5Half}});

    struct Case {
        const char* name;
        const char* command;
        const char* id;
        std::string path;
        Json route;
        std::function<void()> setup;
        std::string error;  // exact, or a prefix when it ends in ": "
        std::set<std::string> folder_after;
        rlim_t file_size_limit = 0;  // for the whole process while the download runs
    };
    // Note three points in the error texts. The status line uses the standard reason phrase, not
    // the server's own. The cleanup command reports the status without the "Download failed"
    // prefix. An error page sent with status 200 is caught only by the size rule.
    const Case cases[] = {
        {"status with a reason of its own",
         "download_model",
         "tiny-q5",
         kTinyQ5Path,
         {{"status", 404}, {"reason", "Gone Fishing"}, {"text", "nope"}},
         nullptr,
         "Download failed (HTTP 404 Not Found)",
         {}},
        {"cleanup model status",
         "download_formatting_model",
         "fmt-small",
         kSmallCleanupPath,
         {{"status", 503}, {"reason", "Busy"}, {"text", "later"}},
         nullptr,
         "HTTP 503 Service Unavailable",
         {}},
        {"eleven redirects",
         "download_model",
         "tiny-q5",
         kTinyQ5Path,
         {{"location", "/hop/1"}},
         nullptr,
         "Download failed: Maximum (10) redirects followed",
         {}},
        {"stall before the head",
         "download_model",
         "tiny-q5",
         kTinyQ5Path,
         {{"size", kTinyQ5Half}, {"head_delay_ms", 2500}},
         nullptr,
         "Download failed: ",
         {}},
        {"stall in the body",
         "download_model",
         "tiny-q5",
         kTinyQ5Path,
         {{"size", kTinyQ5Half}, {"stall_at", 1000000}, {"stall_ms", 2500}},
         nullptr,
         "Download chunk error: ",
         {}},
        {"connection closed early",
         "download_model",
         "tiny-q5",
         kTinyQ5Path,
         {{"size", kTinyQ5Half}, {"close_after", 1000000}},
         nullptr,
         "Download chunk error: ",
         {}},
        {"error page with status 200",
         "download_model",
         "tiny-q5",
         kTinyQ5Path,
         {{"text", "<html>rate limited</html>"}},
         nullptr,
         kTinyQ5Small,
         {}},
        {"folder at the temporary",
         "download_model",
         "tiny-q5",
         kTinyQ5Path,
         {{"size", kTinyQ5Half}},
         [&] { write_file(models() / "ggml-tiny-q5_1.bin.tmp" / "x", "x"); },
         "Create file failed: Is a directory",
         {"ggml-tiny-q5_1.bin.tmp"}},
        {"cleanup temporary past the file size limit",
         "download_formatting_model",
         "fmt-small",
         kSmallCleanupPath,
         {{"size", 2000000}},
         nullptr,
         "Write error: File too large",
         {},
         1000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models());
        server_.route(c.path, c.route);
        if (c.setup) c.setup();
        const size_t before = app_.emitted().size();
        // The size limit applies only while the command runs and is lifted right after it, so the
        // checks below can write freely.
        std::optional<FileSizeLimit> limit;
        if (c.file_size_limit) limit.emplace(c.file_size_limit);
        voxtrel::testing::LogCapture log;
        const std::string error = run(c.command, c.id);
        limit.reset();
        // A prefix fixes only the kind of failure; the wording that follows it must just not be
        // empty.
        if (c.error.ends_with(": ")) EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
        else EXPECT_EQ(error, c.error);
        // Each failure is logged with its exact answer text.
        EXPECT_TRUE(log.contains(" failed: " + error + "\n") && log.contains("model_manager: download of "))
            << log.text();
        const auto sent = app_.emitted();
        // No event emitted during a failing download may report done.
        for (size_t i = before; i < sent.size(); ++i) EXPECT_FALSE(sent[i].payload.at("done").get<bool>());
        // Failures leave no temporary behind. The one exception is the folder the setup made at
        // the temporary's path, which stays as it was.
        EXPECT_EQ(folder(), c.folder_after);
    }
    EXPECT_EQ(run("download_model", "no-such-model"), "Unknown model ID");
    // A speech id is not a cleanup id, so the cleanup command rejects it.
    EXPECT_EQ(run("download_formatting_model", "tiny"), "Unknown formatting model ID");

    // Ten redirects are followed.
    fs::remove_all(models());
    // From /hop/2 the chain is exactly ten redirects, the most allowed, so this download succeeds.
    server_.route(kTinyQ5Path, {{"location", "/hop/2"}});
    EXPECT_EQ(run("download_model", "tiny-q5"), "");
    EXPECT_EQ(fs::file_size(models() / "ggml-tiny-q5_1.bin"), kTinyQ5Half);
}

TEST_F(DownloadTest, NoServerListening) {
    voxtrel::testing::HeldPort nothing_there;  // held, so no other program can listen there meanwhile
    ASSERT_TRUE(nothing_there.held());
    ScopedEnv nowhere("VOXTREL_WHISPER_BASE_URL", (nothing_there.url() + "/w").c_str());
    // A refused connection fails before any file is made.
    const std::string error = run("download_model", "tiny-q5");
    EXPECT_TRUE(error.starts_with("Download failed: ")) << error;
    EXPECT_EQ(folder(), std::set<std::string>{});
}

TEST_F(DownloadTest, RenameOntoAFolderFails) {
    // The cleanup model has no already-downloaded test, so a folder in its place is reached;
    // the body must pass the half-size rule (198 MB).
    const ModelInfo& small = *find_formatting_model("fmt-small");
    write_file(models() / "Qwen3-0.6B-Q4_K_M.gguf" / "keep", "x");
    // Exactly half the catalogue size passes the size rule, so the failure comes only at the final
    // rename onto the folder.
    server_.route(kSmallCleanupPath, {{"size", small.size_bytes / 2}, {"chunk", 200000}});
    const std::string error = run("download_formatting_model", "fmt-small");
    EXPECT_TRUE(error.starts_with("Rename error: ")) << error;
    // The temporary is gone, and the folder in the way keeps its contents.
    EXPECT_EQ(folder(), std::set<std::string>{"Qwen3-0.6B-Q4_K_M.gguf"});
    EXPECT_TRUE(fs::exists(models() / "Qwen3-0.6B-Q4_K_M.gguf" / "keep"));
}

// Half the catalogue size passes and one byte less (16076335) fails. Every event carries the same
// total: the declared length when there is one, and the catalogue size when there is not.
TEST_F(DownloadTest, SizeRuleAndTotals) {
    struct Case {
        const char* name;
        uint64_t size;
        bool declared;
        std::string error;
        uint64_t total;
    };
    const Case cases[] = {
        {"half the catalogue size", kTinyQ5Half, true, "", kTinyQ5Half},
        {"one byte less", kTinyQ5Half - 1, true,
         "Downloaded file for ggml-tiny-q5_1.bin is implausibly small (16076335 bytes, expected roughly 32152673). The "
         "server most likely returned an error page instead of the model.",
         kTinyQ5Half - 1},
        {"no declared length", kTinyQ5Half, false, "", kTinyQ5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models());
        server_.route(kTinyQ5Path, {{"size", c.size}, {"length", c.declared ? "declared" : "none"}});
        const size_t before = app_.emitted().size();
        EXPECT_EQ(run("download_model", "tiny-q5"), c.error);
        auto sent = events();
        // Drops the events of earlier cases. Only download_model runs here, so every emitted event
        // is a speech progress event and the counts line up.
        sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
        ASSERT_FALSE(sent.empty());
        for (const auto& e : sent) EXPECT_EQ(e.at("total"), c.total);
        if (c.error.empty()) {
            // A successful download ends with one done event whose downloaded count is the body
            // size.
            EXPECT_EQ(sent.back(), progress("tiny-q5", c.size, c.total, true));
            EXPECT_EQ(folder(), std::set<std::string>{"ggml-tiny-q5_1.bin"});
            EXPECT_EQ(fs::file_size(models() / "ggml-tiny-q5_1.bin"), c.size);
        } else {
            EXPECT_FALSE(sent.back().at("done").get<bool>());
            EXPECT_EQ(folder(), std::set<std::string>{});
        }
    }
    // What was asked for: the whole file, in plain form.
    for (const auto& r : server_.requests()) {
        EXPECT_FALSE(r.at("headers").contains("range"));
        EXPECT_FALSE(r.at("headers").contains("accept-encoding"));
    }
}

// With 4096-byte pieces, 512000 bytes emit no event and 512001 bytes emit exactly one, so an event
// needs more than 512000 new bytes. Both bodies are under half the catalogue size. Each run
// therefore ends in the small-file error, which adds no done event.
TEST_F(DownloadTest, ProgressEventsComeAfterMoreThan512000NewBytes) {
    for (uint64_t size : {512000u, 512001u}) {
        SCOPED_TRACE(size);
        app_.emitted();
        const size_t before = events().size();
        server_.route(kTinyQ5Path, {{"size", size}, {"chunk", 4096}});
        EXPECT_TRUE(run("download_model", "tiny-q5")
                        .starts_with("Downloaded file for ggml-tiny-q5_1.bin is implausibly small"));
        const auto sent = events();
        if (size == 512000) {
            EXPECT_EQ(sent.size(), before);
        } else {
            ASSERT_EQ(sent.size(), before + 1);
            // The declared length, 512001, is reported as the total.
            EXPECT_EQ(sent.back(), progress("tiny-q5", 512001, 512001, false));
        }
    }
}

// The arguments are the received bytes, the declared length or none, the catalogue size and the
// filename. A declared length that differs in either direction fails first. After that, the body
// must be at least half the catalogue size, rounded down.
TEST(VerifyDownloadSize, DeclaredLengthThenHalfTheCatalogueSize) {
    EXPECT_EQ(verify_download_size(20, 30, 10, "f.bin").error(),
              "Download incomplete for f.bin: received 20 bytes but the server declared 30.");
    EXPECT_EQ(verify_download_size(30, 20, 10, "f.bin").error(),
              "Download incomplete for f.bin: received 30 bytes but the server declared 20.");
    EXPECT_TRUE(verify_download_size(5, 5, 10, "f.bin").ok());
    EXPECT_TRUE(verify_download_size(5, std::nullopt, 11, "f.bin").ok());  // integer halving
    // 4 is below 10 / 2 = 5, so a matching declared length does not save it.
    EXPECT_EQ(verify_download_size(4, 4, 10, "f.bin").error(),
              "Downloaded file for f.bin is implausibly small (4 bytes, expected roughly 10). The server most likely "
              "returned an error page instead of the model.");
}

// HOME is a fresh folder, the runtime path variable is unset, and every command the runner is
// asked to run exits with 1.
TEST_F(DownloadTest, NothingToFetch) {
    voxtrel::testing::TempDir home;
    ScopedEnv home_env("HOME", home.str().c_str());
    ScopedEnv no_bin("VOXTREL_LITERT_LM_BIN", nullptr);
    platform::set_command_runner(std::make_shared<platform::FakeCommandRunner>([](const std::vector<std::string>&) {
        return support::Result<platform::CommandOutput>(platform::CommandOutput{1, "", ""});
    }));
    voxtrel::testing::LogCapture log;

    // An installed model is not checked against the size rule. The command answers at once with
    // one done event for 5 of 5 bytes.
    install("tiny-q5");  // a 5-byte file
    install("stt-gemma-4-e2b");
    EXPECT_EQ(run("download_model", "tiny-q5"), "");
    EXPECT_EQ(events(), std::vector<Json>{progress("tiny-q5", 5, 5, true)});
    EXPECT_TRUE(log.contains("model_manager: download skipped, model already exists: " +
                             (models() / "ggml-tiny-q5_1.bin").string()));

    EXPECT_EQ(run("download_model", "stt-whisperkit"),
              "System speech (PocketSphinx) does not have a downloadable local artifact wired yet");
    // The runtime check comes before the installed check: this model is installed above, yet it is
    // still refused.
    EXPECT_EQ(run("download_model", "stt-gemma-4-e2b"),
              "Gemma 4 E2B needs the LiteRT-LM runtime before it can be downloaded. Gemma audio needs the local "
              "LiteRT-LM runtime. Install it once with `uv tool install litert-lm`, then select the model again.");
    // The built-in cleanup entry succeeds without emitting any event.
    EXPECT_EQ(run("download_formatting_model", "fmt-apple"), "");
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(events("formatting-model-download-progress").size(), 0u);
    // None of these commands contacted the server.
    EXPECT_TRUE(server_.requests().empty());
}

// An existing cleanup file does not skip the download. When the new body fails the size rule, the
// old file is kept unchanged.
TEST_F(DownloadTest, CleanupModelsAreFetchedAgain) {
    write_file(models() / "Qwen3-1.7B-Q4_K_M.gguf", "old");
    server_.route("/c/Qwen3-1.7B-GGUF/resolve/main/Qwen3-1.7B-Q4_K_M.gguf", {{"text", "<html>rate limited</html>"}});
    EXPECT_EQ(run("download_formatting_model", "fmt-medium"),
              "Downloaded file for Qwen3-1.7B-Q4_K_M.gguf is implausibly small (25 bytes, expected roughly "
              "1107409472). The server most likely returned an error page instead of the model.");
    EXPECT_EQ(requests_for("/c/Qwen3-1.7B-GGUF/resolve/main/Qwen3-1.7B-Q4_K_M.gguf"), 1u);
    EXPECT_EQ(read_file(models() / "Qwen3-1.7B-Q4_K_M.gguf"), "old");
}

TEST_F(DownloadTest, CancellationMarks) {
    voxtrel::testing::LogCapture log;
    // A mark left while the head is awaited stops the download at its first piece.
    server_.route(kTinyQ5Path, {{"size", kTinyQ5Half}, {"head_delay_ms", 800}});
    // The 800 ms head delay leaves time to cancel while the request waits for the server.
    PendingCommand running("download_model", "tiny-q5", &app_);
    wait_for_requests(kTinyQ5Path, 1);
    EXPECT_EQ(run("cancel_model_download", "tiny-q5"), "");
    EXPECT_EQ(running.wait(), "Download cancelled.");
    EXPECT_EQ(folder(), std::set<std::string>{});
    // The download was cancelled before any body arrived, so there is no progress event at all.
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(log.contains("model_manager: download cancelled for tiny-q5"));

    // A mark nobody took is cleared by the next download, which then runs to its end.
    server_.route(kTinyQ5Path, {{"size", kTinyQ5Half}});
    // With nothing running, the cancel still answers success and leaves a mark.
    EXPECT_EQ(run("cancel_model_download", "tiny-q5"), "");
    EXPECT_EQ(run("download_model", "tiny-q5"), "");
    EXPECT_EQ(fs::file_size(models() / "ggml-tiny-q5_1.bin"), kTinyQ5Half);
    // That download consumed the mark when it started, so none remains.
    EXPECT_FALSE(take_download_cancel("tiny-q5"));
}

// A cancellation while the server sends nothing at all, before the head or inside the body, ends
// the download with the cancellation's own text long before the idle limit.
TEST_F(DownloadTest, CancellationDuringASilentStall) {
    // The 20 s idle limit is longer than the 10 s bound below. An answer in time must therefore
    // come from the cancellation, not from a timeout.
    set_download_timeouts({30s, 20s});
    struct Case {
        const char* name;
        Json route;
        bool body_started;  // wait for a progress event before cancelling
    };
    const Case cases[] = {
        {"before the head", {{"size", kTinyQ5Half}, {"head_delay_ms", 30000}}, false},
        {"inside the body", {{"size", kTinyQ5Half}, {"stall_at", 1000000}, {"stall_ms", 30000}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models());
        const size_t requests = requests_for(kTinyQ5Path);
        const size_t progress_before = events().size();
        server_.route(kTinyQ5Path, c.route);
        PendingCommand running("download_model", "tiny-q5", &app_);
        wait_for_requests(kTinyQ5Path, requests + 1);
        // The stall begins at 1,000,000 bytes, past the 512000-byte event threshold, so a progress
        // event shows the body was flowing before the cancel.
        if (c.body_started) {
            ASSERT_TRUE(voxtrel::testing::eventually([&] { return events().size() > progress_before; }, 10s));
        }
        const auto cancelled_at = std::chrono::steady_clock::now();
        EXPECT_EQ(run("cancel_model_download", "tiny-q5"), "");
        EXPECT_EQ(running.wait(), "Download cancelled.");
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled_at);
        // Prints the time taken, so slow cancellations show in the test output.
        std::cout << "cancel answered after " << took.count() << " ms (" << c.name << ")\n";
        EXPECT_LT(took, 10s);  // the idle limit is 20 s, the stall 30 s
        EXPECT_EQ(folder(), std::set<std::string>{});
    }
}

// Twice the catalogue size is the most a model may be: a longer body is cut off as it arrives, a
// longer declared length is refused before anything is written.
TEST_F(DownloadTest, BodiesPastTwiceTheCatalogueSizeAreRefused) {
    const ModelInfo& small = *find_formatting_model("fmt-small");
    struct Case {
        const char* name;
        const char* command;
        const char* id;
        std::string path;
        Json route;
        std::string error;
    };
    // Twice the catalogue size of tiny-q5 is 64305346. An undeclared body of three times the size
    // is cut off once it passes that, and a declared 64305347 is refused at once. A cleanup entry
    // follows the same rule.
    const Case cases[] = {
        {"speech model without a declared length",
         "download_model",
         "tiny-q5",
         kTinyQ5Path,
         {{"size", 3 * kTinyQ5}, {"length", "none"}, {"chunk", 200000}},
         "Downloaded file for ggml-tiny-q5_1.bin is implausibly large (more than 64305346 bytes arrived, expected "
         "roughly 32152673). The server sent something other than the model."},
        {"speech model declaring too much",
         "download_model",
         "tiny-q5",
         kTinyQ5Path,
         {{"size", kTinyQ5Half}, {"length", 2 * kTinyQ5 + 1}},
         "Downloaded file for ggml-tiny-q5_1.bin is implausibly large (the server declared 64305347 bytes, expected "
         "roughly 32152673). The server sent something other than the model."},
        {"cleanup model declaring too much",
         "download_formatting_model",
         "fmt-small",
         kSmallCleanupPath,
         {{"size", 1000}, {"length", 6 * small.size_bytes}},
         "Downloaded file for Qwen3-0.6B-Q4_K_M.gguf is implausibly large (the server declared " +
             std::to_string(6 * small.size_bytes) + " bytes, expected roughly " + std::to_string(small.size_bytes) +
             "). The server sent something other than the model."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models());
        server_.route(c.path, c.route);
        EXPECT_EQ(run(c.command, c.id), c.error);
        // Nothing is left in the folder in any of the three cases.
        EXPECT_EQ(folder(), std::set<std::string>{});
    }
}

// A link named like a temporary (a symbolic or a hard one) goes as a link before the download
// makes its own file: what it leads to keeps its bytes, even when the download then fails.
TEST_F(DownloadTest, StaleTemporariesAreRemovedNotWrittenThrough) {
    voxtrel::testing::TempDir elsewhere;  // the same file system, so a hard link can be made
    const fs::path victim = elsewhere.path() / "victim";
    const std::string small_speech =
        "Downloaded file for ggml-tiny-q5_1.bin is implausibly small (1000 bytes, "
        "expected roughly 32152673). The server most likely returned an error page "
        "instead of the model.";
    const std::string small_cleanup =
        "Downloaded file for Qwen3-0.6B-Q4_K_M.gguf is implausibly small (1000 bytes, expected roughly " +
        std::to_string(find_formatting_model("fmt-small")->size_bytes) +
        "). The server most likely returned an error page instead of the model.";
    const struct {
        const char* name;
        bool speech, hard;
        uint64_t size;
        std::string error;
        std::set<std::string> folder_after;
    } cases[] = {
        {"speech, symbolic link", true, false, kTinyQ5Half, "", {"ggml-tiny-q5_1.bin"}},
        {"speech, hard link", true, true, 1000, small_speech, {}},
        {"cleanup, symbolic link", false, false, 1000, small_cleanup, {}},
        {"cleanup, hard link", false, true, 1000, small_cleanup, {}},
    };
    // Only the speech case with a symbolic link serves a body that passes the size rule. The other
    // cases fail, which shows the link is removed even when the download does not finish.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models());
        fs::create_directories(models());
        write_file(victim, "precious");
        const fs::path temporary = models() / (c.speech ? "ggml-tiny-q5_1.bin.tmp" : "Qwen3-0.6B-Q4_K_M.gguf.tmp");
        if (c.hard) fs::create_hard_link(victim, temporary);
        else fs::create_symlink(victim, temporary);
        server_.route(c.speech ? kTinyQ5Path : kSmallCleanupPath, {{"size", c.size}});
        EXPECT_EQ(run(c.speech ? "download_model" : "download_formatting_model", c.speech ? "tiny-q5" : "fmt-small"),
                  c.error);
        // The victim keeps its bytes and has a single link again, so the link at the temporary was
        // removed rather than written through.
        EXPECT_EQ(read_file(victim), "precious");
        EXPECT_EQ(fs::hard_link_count(victim), 1u);
        EXPECT_EQ(folder(), c.folder_after);
    }
}

// The temporary of a download that another process runs is held under its lock; a download here
// leaves it as it is and fails, and goes ahead once that process has ended. The same on a home
// folder over NFS.
TEST_F(DownloadTest, ATemporaryAnotherProcessHoldsIsNeverTouched) {
    struct Case {
        const char* command;
        const char* id;
        std::string path;
        const char* temporary;
        std::string after;  // the answer once the other process has ended
    };
    const Case cases[] = {
        {"download_model", "tiny-q5", kTinyQ5Path, "ggml-tiny-q5_1.bin.tmp", ""},
        {"download_formatting_model", "fmt-small", kSmallCleanupPath, "Qwen3-0.6B-Q4_K_M.gguf.tmp",
         "Downloaded file for Qwen3-0.6B-Q4_K_M.gguf is implausibly small (1000 bytes, expected roughly " +
             std::to_string(find_formatting_model("fmt-small")->size_bytes) +
             "). The server most likely returned an error page instead of the model."},
    };
    // Runs the cases once with the default lock call and once with the NFS one installed.
    for (const auto& [rule, lock] :
         {std::pair{"local", support::LockCall{nullptr}}, std::pair{"NFS", &voxtrel::testing::nfs_flock}}) {
        voxtrel::testing::ScopedLockCall locks(lock);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(rule) + ", " + c.command);
            fs::remove_all(models());
            const fs::path temporary = models() / c.temporary;
            write_file(temporary, "half a model");
            // flock(1) holds the lock while its command runs, which waits for the end of its input.
            voxtrel::testing::SpawnOptions options;
            options.in = voxtrel::testing::Stream::pipe;
            options.out = voxtrel::testing::Stream::pipe;
            // flock holds the lock until sh exits, and cat keeps sh running until the test closes
            // its input.
            voxtrel::testing::Child holder({"flock", "-x", "-o", temporary.string(), "sh", "-c", "echo locked; cat"},
                                           options);
            // Waits until the lock is held before starting the download.
            ASSERT_EQ(holder.read_line(10s), "locked");
            server_.route(c.path, {{"size", std::string(c.id) == "tiny-q5" ? kTinyQ5Half : 1000}});
            EXPECT_EQ(run(c.command, c.id), "Create file failed: another process is writing " + temporary.string());
            // The held temporary is neither removed nor overwritten.
            EXPECT_EQ(read_file(temporary), "half a model");

            // Closing the input ends cat and the holder, which releases the lock.
            holder.close_in();
            ASSERT_TRUE(holder.wait_exit(10s).has_value());
            // Now the download runs: the speech body passes the size rule and the 1000-byte
            // cleanup body fails it.
            EXPECT_EQ(run(c.command, c.id), c.after);
            // symlink_status also detects a dangling link, so this shows that nothing at all
            // remains at the temporary's path.
            EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
        }
    }
}

TEST_F(DownloadTest, SecondDownloadOfOneModelIsRefusedWhileTheFirstRuns) {
    // Pieces of 1,000,000 bytes with 40 ms gaps keep the first download running while the second
    // is asked for.
    server_.route(kTinyQ5Path, {{"size", kTinyQ5Half}, {"chunk", 1000000}, {"piece_delay_ms", 40}});
    PendingCommand first("download_model", "tiny-q5", &app_);
    wait_for_requests(kTinyQ5Path, 1);
    // The second download is refused with the entry's label, and the server gets no second
    // request.
    EXPECT_EQ(run("download_model", "tiny-q5"), "Whisper Very Small Q5 is already downloading.");
    EXPECT_FALSE(first.answered());
    EXPECT_EQ(first.wait(), "");
    EXPECT_EQ(fs::file_size(models() / "ggml-tiny-q5_1.bin"), kTinyQ5Half);
    EXPECT_EQ(requests_for(kTinyQ5Path), 1u);
}

TEST_F(DownloadTest, TwoModelsAtOnceWhileTheListAnswers) {
    const char* english = "/w/resolve/main/ggml-tiny.en-q5_1.bin";
    server_.route(kTinyQ5Path, {{"size", kTinyQ5Half}, {"chunk", 1000000}, {"piece_delay_ms", 40}});
    server_.route(english, {{"size", 32166155 / 2}, {"chunk", 1000000}, {"piece_delay_ms", 40}});
    PendingCommand a("download_model", "tiny-q5", &app_);
    PendingCommand b("download_model", "tiny-en-q5", &app_);
    wait_for_requests(kTinyQ5Path, 1);
    wait_for_requests(english, 1);

    // list_models answers inside the dispatch call, before either download ends.
    std::optional<dispatch::Answer> listed;
    EXPECT_TRUE(
        dispatch::dispatch("list_models", Json::object(), &app_, [&](dispatch::Answer x) { listed.emplace(x); }));
    ASSERT_TRUE(listed && listed->ok());  // answered inside the call, while both downloads run
    EXPECT_FALSE(a.answered() || b.answered());
    EXPECT_EQ(listed->value().size(), 25u);

    EXPECT_EQ(a.wait(), "");
    EXPECT_EQ(b.wait(), "");
    EXPECT_TRUE(is_model_info_downloaded(*find_speech_model("tiny-q5")));
    EXPECT_TRUE(is_model_info_downloaded(*find_speech_model("tiny-en-q5")));
}

TEST_F(DownloadTest, HttpsNeverRedirectsToPlainHttp) {
    LoopbackServer tls(/*with_https=*/true);
    // The downloader must trust the CA file of the TLS loopback server to reach it over https.
    set_download_ca_file(tls.ca_file());
    ScopedEnv secure("VOXTREL_WHISPER_BASE_URL", tls.https_url("/w").c_str());
    tls.route("/model", {{"size", kTinyQ5Half}});

    // The https model path redirects to the plain-http address of the same server.
    tls.route(kTinyQ5Path, {{"location", tls.http_url("/model")}});
    const std::string error = run("download_model", "tiny-q5");
    EXPECT_TRUE(error.starts_with("Download failed: ")) << error;
    EXPECT_EQ(folder(), std::set<std::string>{});

    // The same chain on https is followed, so the refusal above is the downgrade's.
    tls.route(kTinyQ5Path, {{"location", tls.https_url("/model")}});
    EXPECT_EQ(run("download_model", "tiny-q5"), "");
    EXPECT_EQ(fs::file_size(models() / "ggml-tiny-q5_1.bin"), kTinyQ5Half);

    std::vector<std::string> seen;
    for (const auto& r : tls.requests())
        seen.push_back(r.at("listener").get<std::string>() + " " + r.at("path").get<std::string>());
    // Both runs requested the model path over https, and /model was fetched only over https, so
    // the http address was never contacted.
    EXPECT_EQ(seen, (std::vector<std::string>{"https " + std::string(kTinyQ5Path), "https " + std::string(kTinyQ5Path),
                                              "https /model"}));
}

TEST_F(DownloadTest, FullMoonshineDownloadUnpacksTheModel) {
    const ModelInfo& moonshine = *find_speech_model("stt-moonshine");
    voxtrel::testing::TempDir served;
    const fs::path archive = served.path() / "moonshine.tar.bz2";
    // Random bytes do not compress, so the archive is as large as its files; the fastest level.
    ASSERT_TRUE(make_archive(archive, {{"entries", moonshine_entries(MOONSHINE_FOLDER, 10'800'000)}, {"level", 1}}));
    const uint64_t size = fs::file_size(archive);
    ASSERT_GT(size, moonshine.size_bytes / 2);
    server_.route("/s/releases/download/asr-models/sherpa-onnx-moonshine-tiny-en-int8.tar.bz2",
                  {{"file", archive.string()}});

    EXPECT_EQ(run("download_model", "stt-moonshine"), "");
    EXPECT_TRUE(is_model_info_downloaded(moonshine));
    EXPECT_EQ(folder(), std::set<std::string>{MOONSHINE_FOLDER});  // no archive, no staging folder
    EXPECT_EQ(fs::file_size(models() / MOONSHINE_FOLDER / "tokens.txt"), 10'800'000u);
    // The final event reports the archive's size as both downloaded and total, not the unpacked
    // size.
    EXPECT_EQ(events().back(), progress("stt-moonshine", size, size, true));
}

}  // namespace
}  // namespace voxtrel::model_manager::test
