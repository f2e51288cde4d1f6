// The resident runtime against the stand-in program: the start sequence, the exchange, the
// answers the runtime may give, and that no child process or descriptor leaks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "main/app.h"
#include "model_manager/selection.h"
#include "platform/child_process/fake_child_process.h"
#include "platform/shell/fake_shell.h"
#include "stand_in.h"
#include "support/loopback_http.h"
#include "test_support/held_port.h"
#include "test_support/memory.h"
#include "test_support/spawn.h"

namespace voxtrel::gemma_engine {
namespace {

namespace fs = std::filesystem;
using testing::kE2B;
using testing::kE2BText;
using voxtrel::testing::LogCapture;
using voxtrel::testing::ScopedEnv;

using voxtrel::testing::contains;
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

const std::vector<int16_t> kSpeech = [] {
    std::vector<int16_t> s(8000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    return s;
}();

class RuntimeTest : public testing::StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        main::connect_engines();  // as the application does at start-up
        model_manager::set_active_model_id(kE2B);
    }
};

TEST_F(RuntimeTest, SelectThenTranscribeSendsTheRecording) {
    // An inheritable socket of ours: the runtime must not get it.
    const int inheritable = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(inheritable, 0);
    LogCapture log;
    platform::FakeShell shell;
    ASSERT_TRUE(model_manager::select_model(kE2B, &shell).ok());
    EXPECT_TRUE(is_loaded(kE2B));
    EXPECT_FALSE(is_loaded("stt-gemma-4-e4b"));

    auto text = transcribe(kSpeech, {"Voxtrel"});
    ::close(inheritable);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, kE2BText);

    const auto rec = record();
    const std::string port = rec["args"][4].get<std::string>();
    EXPECT_EQ(rec["args"], nlohmann::json({"serve", "--host", "127.0.0.1", "--port", port}));
    EXPECT_EQ(rec["exe"], LITERT_LM_STAND_IN);
    EXPECT_EQ(rec["env"]["LITERT_LM_DIR"], runtime_dir().string());
    EXPECT_EQ(rec["env"]["VOXTREL_DATA_DIR"], data_.str());  // the rest is inherited
    EXPECT_EQ(rec["fds"], nlohmann::json({{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
    EXPECT_EQ(fs::read_symlink(link_of(kE2B)), model_file(kE2B));

    // The warm-up, then the recording with the vocabulary sentence, each exactly as built.
    const std::vector<int16_t> silence(1600, 0);
    const std::string warm_up = request_body(kE2B, "cpu", *wav_bytes(silence), WARM_UP_PROMPT);
    const std::string recording = request_body(kE2B, "cpu", *wav_bytes(kSpeech), transcription_prompt({"Voxtrel"}));
    for (const auto& [n, body] : {std::pair{1, warm_up}, std::pair{2, recording}}) {
        auto raw = request_bytes(n);
        ASSERT_TRUE(raw) << n;
        const size_t head_end = raw->find("\r\n\r\n");
        const std::string head = raw->substr(0, head_end);
        EXPECT_TRUE(head.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << head;
        EXPECT_TRUE(contains(head, "\r\nContent-Type: application/json")) << head;
        EXPECT_TRUE(contains(head, "\r\nContent-Length: " + std::to_string(body.size()))) << head;
        EXPECT_EQ(raw->substr(head_end + 4), body) << n;
    }

    const std::string lines = log.text();
    EXPECT_TRUE(
        contains(lines, "gemma_engine: starting resident runtime " LITERT_LM_STAND_IN " on localhost:" + port + "\n"));
    EXPECT_TRUE(contains(lines, "gemma_engine: resident model ready id=stt-gemma-4-e2b port=" + port + "\n"));
    EXPECT_TRUE(contains(lines, "gemma_engine: resident transcription completed model=stt-gemma-4-e2b elapsed="));
    EXPECT_TRUE(contains(lines, "model_manager: selected model: stt-gemma-4-e2b (gemma-4-E2B-it.litertlm)"));
}

TEST_F(RuntimeTest, TheModelLinkIsMadeKeptOrReplaced) {
    const fs::path link = link_of(kE2B);
    struct Case {
        const char* name;
        std::function<void()> before;
    };
    const Case cases[] = {
        {"no link yet", [] {}},
        {"dangling",
         [&] {
             fs::remove(link);
             fs::create_symlink(data_.path() / "gone.litertlm", link);
         }},
        {"pointing elsewhere",
         [&] {
             testing::write_bytes(data_.path() / "other.litertlm", "other model");
             fs::remove(link);
             fs::create_symlink(data_.path() / "other.litertlm", link);
         }},
        {"a plain file",
         [&] {
             fs::remove(link);
             testing::write_bytes(link, "stale");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unload_model();
        c.before();
        ASSERT_TRUE(load_model(kE2B).ok());
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
        EXPECT_EQ(fs::read_symlink(link), model_file(kE2B));
        auto text = transcribe(kSpeech, {});
        EXPECT_EQ(text.ok() ? *text : text.error(), kE2BText);
    }
    // A right link stays as it is: same inode after another start.
    struct stat before {
    }, after{};
    ASSERT_EQ(::lstat(link.c_str(), &before), 0);
    unload_model();
    ASSERT_TRUE(load_model(kE2B).ok());
    ASSERT_EQ(::lstat(link.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(RuntimeTest, ALiveRuntimeIsReusedADeadOneReplaced) {
    LogCapture log;
    ASSERT_TRUE(load_model(kE2B).ok());
    const pid_t first = runtime_pid();
    forget_record();
    ASSERT_TRUE(load_model("stt-gemma-4-e2b-ctx").ok());  // the legacy id is the same model
    EXPECT_FALSE(fs::exists(record_path()));              // nothing was started
    EXPECT_TRUE(testing::process_alive(first));
    EXPECT_EQ(log.count("gemma_engine: starting resident runtime"), 1u);

    ::kill(first, SIGKILL);
    EXPECT_TRUE(testing::eventually([&] { return !is_loaded(kE2B); }));
    auto stale = transcribe(kSpeech, {});
    EXPECT_EQ(stale.ok() ? "" : stale.error(),
              "Gemma 4 E2B is selected but is not loaded. Select it again in Settings.");

    ASSERT_TRUE(load_model(kE2B).ok());
    const pid_t second = runtime_pid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(is_loaded(kE2B));
    const std::string lines = log.text();
    EXPECT_EQ(count(lines, "gemma_engine: stopping resident runtime for stt-gemma-4-e2b"), 1u);
    EXPECT_EQ(count(lines, "gemma_engine: starting resident runtime"), 2u);
    // The port was chosen again, not taken over from the dead runtime.
    EXPECT_EQ(count(lines, "gemma_engine: resident model ready id=stt-gemma-4-e2b port="), 2u);
}

bool reaped(pid_t pid) { return pid > 0 && !fs::exists("/proc/" + std::to_string(pid)); }

TEST_F(RuntimeTest, StartFailuresKillTheChildAndLeaveNothingResident) {
    install_model("stt-gemma-4-e4b", "E4B text");
    struct Case {
        const char* start;
        const char* warm_up;
        std::string error;  // the whole message, or its beginning for a parser's text
    };
    const Case cases[] = {
        {"never-listen", "ok", "LiteRT-LM server did not become ready in time"},
        {"exit:3", "ok", "LiteRT-LM server exited during startup (exit status: 3)"},
        {"", "http500:  model failed to load \n",
         "Could not load Gemma 4 E4B into memory: LiteRT-LM returned HTTP 500 Internal Server Error: model failed to "
         "load"},
        {"", "not-json", "Could not load Gemma 4 E4B into memory: Invalid LiteRT-LM response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ASSERT_TRUE(load_model(kE2B).ok());  // resident until the failing start replaces it
        const pid_t previous = runtime_pid();
        forget_record();
        LogCapture log;
        auto failed = [&] {
            ScopedEnv start("LITERT_STAND_IN_START", c.start);
            ScopedEnv warm_up("LITERT_STAND_IN_WARMUP", c.warm_up);
            return load_model("stt-gemma-4-e4b");
        }();
        ASSERT_FALSE(failed.ok());
        EXPECT_TRUE(failed.error().starts_with(c.error)) << failed.error();
        EXPECT_TRUE(log.contains("gemma_engine: stopping resident runtime for stt-gemma-4-e2b"));
        EXPECT_FALSE(is_loaded(kE2B));
        EXPECT_FALSE(is_loaded("stt-gemma-4-e4b"));
        EXPECT_TRUE(reaped(previous));
        EXPECT_TRUE(reaped(runtime_pid())) << "the failed child is killed and waited for";
    }
}

TEST_F(RuntimeTest, ARuntimeThatListensLateIsWaitedFor) {
    ScopedEnv start("LITERT_STAND_IN_START", "listen-late:400");
    ASSERT_TRUE(load_model(kE2B).ok());
    auto text = transcribe(kSpeech, {});
    EXPECT_EQ(text.ok() ? *text : text.error(), kE2BText);
}

// The one test at the real limit: nothing else waits 15 s.
TEST_F(RuntimeTest, NeverListeningIsGivenUpAfterFifteenSeconds) {
    set_runtime_limits(RuntimeLimits{});
    ScopedEnv start("LITERT_STAND_IN_START", "never-listen");
    const auto began = std::chrono::steady_clock::now();
    auto failed = load_model(kE2B);
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(failed.ok() ? "" : failed.error(), "LiteRT-LM server did not become ready in time");
    EXPECT_GE(waited, std::chrono::seconds(15));
    EXPECT_LT(waited, std::chrono::seconds(17));
    EXPECT_TRUE(reaped(runtime_pid()));
}

TEST_F(RuntimeTest, AnswersWithoutATranscript) {
    struct Case {
        const char* answer;
        std::string error;  // the whole message, or its beginning for a parser's text
    };
    const Case cases[] = {
        {"no-content", "LiteRT-LM returned an empty transcript"},
        {"null-content", "LiteRT-LM returned an empty transcript"},
        {"blank-content", "LiteRT-LM returned an empty transcript"},
        {"not-json", "Invalid LiteRT-LM response: "},
        {"refusal",
         "Gemma did not consume the recorded audio. Runtime returned: I'm sorry, but you haven't provided the audio."},
        {"http500:boom", "LiteRT-LM returned HTTP 500 Internal Server Error: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        unload_model();
        ScopedEnv answer("LITERT_STAND_IN_ANSWER", c.answer);
        ASSERT_TRUE(load_model(kE2B).ok());
        auto text = transcribe(kSpeech, {});
        ASSERT_FALSE(text.ok()) << *text;
        EXPECT_TRUE(text.error().starts_with(c.error)) << text.error();
        EXPECT_TRUE(is_loaded(kE2B)) << "a bad answer does not end the runtime";
    }
}

// A runtime answering without end, chunked or under a huge Content-Length, is cut off at the body
// limit with an error, and the answer never held more memory than the limit and a little besides.
TEST_F(RuntimeTest, AnAnswerWithoutEndIsCutOffAtTheBodyLimit) {
    const int64_t limit_kib = static_cast<int64_t>(support::kLoopbackBodyLimit / 1024);
    for (const char* endless : {"endless", "endless-length"}) {
        SCOPED_TRACE(endless);
        unload_model();
        ScopedEnv answer("LITERT_STAND_IN_ANSWER", endless);
        ASSERT_TRUE(load_model(kE2B).ok());
        const int64_t before = voxtrel::testing::status_kib("VmRSS");
        voxtrel::testing::reset_peak_rss();
        auto text = transcribe(kSpeech, {});
        const int64_t grown = voxtrel::testing::status_kib("VmHWM") - before;
        std::printf("%s: peak %lld KiB above the %lld KiB before (limit %lld KiB)\n", endless,
                    static_cast<long long>(grown), static_cast<long long>(before), static_cast<long long>(limit_kib));
        ASSERT_FALSE(text.ok()) << *text;
        // Not the request's time limit: the limit ended it.
        EXPECT_EQ(text.error(), "Could not read LiteRT-LM response: the answer is larger than 4 MiB");
        EXPECT_LT(grown, limit_kib * voxtrel::testing::kGrownBufferPeakFactor + 4096);
        EXPECT_TRUE(is_loaded(kE2B)) << "a bad answer does not end the runtime";
    }
}

TEST_F(RuntimeTest, UnloadDuringASlowRequestEndsIt) {
    ScopedEnv answer("LITERT_STAND_IN_ANSWER", "slow:10000");
    ASSERT_TRUE(load_model(kE2B).ok());
    const pid_t pid = runtime_pid();
    const auto began = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [] { return transcribe(kSpeech, {}); });
    ASSERT_TRUE(testing::eventually([&] { return request_bytes(2).has_value(); }));
    unload_model();
    auto text = pending.get();
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.error().starts_with("Resident LiteRT-LM request failed: ")) << text.error();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_TRUE(reaped(pid));
}

TEST_F(RuntimeTest, RefusedBeforeAnythingIsStarted) {
    ASSERT_TRUE(load_model(kE2B).ok());
    const pid_t resident = runtime_pid();
    forget_record();
    struct Case {
        const char* id;
        std::string error;
    };
    const Case cases[] = {
        {"nope", "Unknown Gemma audio model: nope"},
        {"tiny", "Unknown Gemma audio model: tiny"},
        {"stt-gemma-4-12b", "Gemma model is not downloaded: " + model_file("stt-gemma-4-12b").string()},
    };
    for (const auto& c : cases) {
        auto failed = load_model(c.id);
        EXPECT_EQ(failed.ok() ? "" : failed.error(), c.error);
    }
    EXPECT_FALSE(fs::exists(record_path())) << "nothing was started";
    EXPECT_TRUE(is_loaded(kE2B));
    EXPECT_TRUE(testing::process_alive(resident));

    model_manager::set_active_model_id("stt-whisperkit");
    auto wrong = transcribe(kSpeech, {});
    EXPECT_EQ(wrong.ok() ? "" : wrong.error(), "Unknown active Gemma model: stt-whisperkit");
}

TEST_F(RuntimeTest, LayerFailuresAreReported) {
    auto fake = std::make_shared<platform::FakeChildProcesses>();
    platform::set_child_processes(fake);
    struct Case {
        platform::PortReservation port;
        const char* start_error;
        std::string error;
    };
    using Failure = platform::PortReservation::Failure;
    const Case cases[] = {
        {{0, Failure::bind, "Address already in use"},
         nullptr,
         "Could not reserve a local LiteRT-LM port: Address already in use"},
        {{0, Failure::read, "Bad file descriptor"},
         nullptr,
         "Could not read the local LiteRT-LM port: Bad file descriptor"},
        {{40001, Failure::none, ""},
         "Permission denied",
         "Could not start the resident LiteRT-LM runtime: Permission denied"},
    };
    for (const auto& c : cases) {
        fake->set_port_answer(c.port);
        if (c.start_error) fake->fail_starts(c.start_error);
        auto failed = load_model(kE2B);
        EXPECT_EQ(failed.ok() ? "" : failed.error(), c.error);
    }
    platform::set_child_processes(nullptr);
}

TEST_F(RuntimeTest, FoundThroughTheVariableTheHomeFolderAndPath) {
    auto install_copy = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        fs::copy_file(LITERT_LM_STAND_IN, path, fs::copy_options::overwrite_existing);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        return path;
    };
    const fs::path in_home = home_.path() / ".local/bin/litert-lm";
    voxtrel::testing::TempDir bin;
    const fs::path on_path = bin.path() / "litert-lm";
    struct Case {
        const char* name;
        const char* variable;
        bool home;
        fs::path expected;
    };
    const Case cases[] = {
        {"variable", LITERT_LM_STAND_IN, true, LITERT_LM_STAND_IN},
        {"home folder", "  ", true, in_home},
        {"PATH", nullptr, false, on_path},
    };
    install_copy(on_path);
    const std::string path_value = bin.str() + ":/usr/bin:/bin";
    ScopedEnv path("PATH", path_value.c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unload_model();
        fs::remove(in_home);
        if (c.home) install_copy(in_home);
        ScopedEnv variable("VOXTREL_LITERT_LM_BIN", c.variable);
        ASSERT_TRUE(load_model(kE2B).ok());
        EXPECT_EQ(record()["exe"], c.expected.string());
    }
}

TEST_F(RuntimeTest, NoChildOutlivesUnloadOrTheAppsExit) {
    ASSERT_TRUE(load_model(kE2B).ok());
    pid_t pid = runtime_pid();
    unload_model();
    EXPECT_TRUE(reaped(pid));

    ASSERT_TRUE(load_model(kE2B).ok());
    pid = runtime_pid();
    platform::FakeShell shell;
    main::install_exit_handler(&shell, main::real_hooks());
    shell.exit(0);
    EXPECT_TRUE(reaped(pid));
    EXPECT_FALSE(is_loaded(kE2B));
}

// Unloading and quitting run on the main thread: while a runtime is still starting they stop
// that start (the child ends) instead of waiting for it to give up.
TEST_F(RuntimeTest, UnloadOrQuitDuringAStartStopsIt) {
    set_runtime_limits(RuntimeLimits{});  // the full 15 s: only stopping the start ends it early
    ScopedEnv start("LITERT_STAND_IN_START", "never-listen");
    for (bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quitting" : "unloading");
        forget_record();
        auto pending = std::async(std::launch::async, [] { return load_model(kE2B); });
        ASSERT_TRUE(testing::eventually([&] { return runtime_pid() > 0; }));
        const pid_t pid = runtime_pid();
        if (quit) {
            platform::FakeShell shell;
            main::install_exit_handler(&shell, main::real_hooks());
            shell.exit(0);
        } else {
            unload_model();
        }
        EXPECT_TRUE(reaped(pid)) << "the child ended before the command answered";
        auto loaded = pending.get();
        EXPECT_EQ(loaded.ok() ? "" : loaded.error(), "The Gemma model load was stopped");
        EXPECT_FALSE(is_loaded(kE2B));
    }
}

// A stranger beside the runtime: it starts again in the background, and meanwhile the model
// counts as loaded, so a recording may start. A transcription meanwhile waits for that start no
// longer than its own limit; an unload meanwhile stops the start, and nothing is resident after.
TEST_F(RuntimeTest, ARestartBesideAStrangerIsWaitedForWithinTheRequestLimitAndAnUnloadWins) {
    RuntimeLimits limits = runtime_limits();
    limits.ready = std::chrono::milliseconds(20000);  // the restart is not given up while the test runs
    set_runtime_limits(limits);
    ScopedEnv reuse("STAND_IN_REUSEPORT", "1");
    LogCapture log;
    ASSERT_TRUE(load_model(kE2B).ok());
    const pid_t first = runtime_pid();
    const auto args = record()["args"];
    uint16_t port = 0;
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--port") port = static_cast<uint16_t>(std::stoi(args[i + 1].get<std::string>()));
    ASSERT_NE(port, 0);
    ScopedEnv never("LITERT_STAND_IN_START", "never-listen");
    voxtrel::testing::HeldPort stranger(voxtrel::testing::HeldPort::Kind::joining, port);
    ASSERT_TRUE(stranger.held());

    auto refused = transcribe(kSpeech, {});
    EXPECT_EQ(refused.ok() ? "" : refused.error(), "Gemma did not transcribe: another program now listens on localhost:" +
                                                       std::to_string(port) + " beside the runtime; nothing was sent to it");
    ASSERT_TRUE(testing::eventually([&] { return runtime_pid() != first && runtime_pid() > 0; })) << log.text();
    const pid_t restarted = runtime_pid();
    EXPECT_TRUE(is_loaded(kE2B));

    RuntimeLimits short_request = limits;
    short_request.request = std::chrono::milliseconds(300);
    set_runtime_limits(short_request);
    auto waited = transcribe(kSpeech, {});
    EXPECT_EQ(waited.ok() ? "" : waited.error(), "Gemma runtime stopped before transcription");
    EXPECT_TRUE(testing::process_alive(restarted)) << "the start goes on";

    unload_model();
    EXPECT_TRUE(reaped(restarted));
    EXPECT_TRUE(testing::eventually([&] {
        return contains(log.text(), "gemma_engine: could not start the runtime again: The Gemma model load was stopped\n");
    })) << log.text();
    EXPECT_FALSE(is_loaded(kE2B));
    auto after = transcribe(kSpeech, {});
    EXPECT_EQ(after.ok() ? "" : after.error(),
              "Gemma 4 E2B is selected but is not loaded. Select it again in Settings.");
    EXPECT_FALSE(stranger.was_connected());
}

// The thread that starts the runtime may end (a pool worker idles out): the runtime stays.
TEST_F(RuntimeTest, ARuntimeOutlivesTheThreadThatStartedIt) {
    std::thread([] { ASSERT_TRUE(load_model(kE2B).ok()); }).join();
    const pid_t pid = runtime_pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(testing::process_alive(pid));
    EXPECT_TRUE(is_loaded(kE2B));
    auto text = transcribe(kSpeech, {});
    EXPECT_EQ(text.ok() ? *text : text.error(), kE2BText);
}

// Runs only as the helper process of the next test: starts a runtime and waits to be killed.
TEST_F(RuntimeTest, HelperHoldsARuntime) {
    const char* record = std::getenv("GEMMA_HELPER_RECORD");
    if (!record) GTEST_SKIP() << "only run by KilledAppTakesItsRuntimeAlong";
    ScopedEnv where("LITERT_STAND_IN_RECORD", record);
    ASSERT_TRUE(load_model(kE2B).ok());
    // The killed helper cannot clean up after itself: the test removes these folders.
    std::ofstream(std::string(record) + ".ready") << data_.str() << "\n" << home_.str();
    for (;;) ::pause();
}

TEST_F(RuntimeTest, KilledAppTakesItsRuntimeAlong) {
    const std::string helper_record = (data_.path() / "helper.json").string();
    ScopedEnv record("GEMMA_HELPER_RECORD", helper_record.c_str());
    std::string filter = "--gtest_filter=RuntimeTest.HelperHoldsARuntime";
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    voxtrel::testing::Child helper({exe, filter});
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(helper_record + ".ready"); }, std::chrono::seconds(10)));
    const pid_t runtime = nlohmann::json::parse(*testing::read_bytes(helper_record))["pid"].get<pid_t>();
    ASSERT_TRUE(testing::process_alive(runtime));

    helper.signal(SIGKILL);
    ASSERT_EQ(helper.wait(), 128 + SIGKILL);
    std::ifstream folders(helper_record + ".ready");
    for (std::string folder; std::getline(folders, folder);)
        if (folder.starts_with(fs::temp_directory_path().string() + "/")) fs::remove_all(folder);
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(runtime); }))
        << "the runtime outlived the app that started it";
}

}  // namespace
}  // namespace voxtrel::gemma_engine
