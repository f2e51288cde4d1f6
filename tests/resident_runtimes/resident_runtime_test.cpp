// The Gemma runtime and the formatter's llama-server against their stand-ins, side by side: a
// runtime's own processes are its own however it lays them out, a stranger on its port is sent
// nothing, and a stop, the app's quit or the app's death leaves none of its processes running.
// What concerns /proc runs as the user nobody too when the suite runs as root: only there does
// the kernel keep a process's files from another.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "formatting_engine/formatting_engine.h"
#include "gemma_engine/gemma_engine.h"
#include "main/app.h"
#include "model_manager/catalogue.h"
#include "model_manager/models_folder.h"
#include "platform/shell/fake_shell.h"
#include "test_support/held_port.h"
#include "test_support/run_in_child.h"
#include "test_support/spawn.h"
#include "test_support/taken_reservations.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace voxtrel {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::eventually;

constexpr const char* kGemma = "stt-gemma-4-e2b";

const std::vector<int16_t> kSpeech(8000, 300);

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One resident runtime, as these tests drive it.
struct Runtime {
    const char* name;
    const char* variable;          // names the program
    const char* stand_in;          // the built stand-in
    const char* starting;          // the log line of a start, up to the port
    const char* log_prefix;        // "formatter: "
    const char* child;             // what its log lines call the program
    const char* port_use;          // "the port reserved for <port_use>"
    const char* start_failure;     // a failed start's message, up to its colon
    const char* request_refusal;   // a request's message when a stranger joined, up to its colon
    std::string answer;            // what its request answers
    std::function<support::Status(const fs::path& data)> load;
    std::function<support::Result<std::string>(const fs::path& data)> request;
    std::function<void()> unload;
};

const Runtime kRuntimes[] = {
    {"formatter", "VOXTREL_LLAMA_SERVER_BIN", LLAMA_STAND_IN, "formatter: starting resident model fmt-small.gguf on localhost:",
     "formatter: ", "server", "formatting", "Could not start the resident formatting runtime",
     "The local formatting was not run", "hello there.",
     [](const fs::path& data) { return formatting_engine::load_model((data / "fmt-small.gguf").string()); },
     [](const fs::path& data) {
         return formatting_engine::format_with_llama((data / "fmt-small.gguf").string(), "hello there", "", {});
     },
     [] { formatting_engine::unload_model(); }},
    {"Gemma", "VOXTREL_LITERT_LM_BIN", LITERT_LM_STAND_IN, "gemma_engine: starting resident runtime ",
     "gemma_engine: ", "runtime", "LiteRT-LM", "Could not start the resident LiteRT-LM runtime",
     "Gemma did not transcribe", "Hello from Gemma.", [](const fs::path&) { return gemma_engine::load_model(kGemma); },
     [](const fs::path&) { return gemma_engine::transcribe(kSpeech, {}); }, [] { gemma_engine::unload_model(); }},
};

// The last port a runtime was started on, from its log line.
uint16_t started_port(LogCapture& log, const Runtime& runtime) {
    const std::string text = log.text();
    const size_t at = text.rfind(runtime.starting);
    if (at == std::string::npos) return 0;
    const size_t port_at = text.find("on localhost:", at) + 13;
    return static_cast<uint16_t>(std::stoi(text.substr(port_at)));
}

std::string cmdline_of(const std::string& pid) {
    std::string cmdline = testing::proc_file(pid, "cmdline");
    for (char& c : cmdline)
        if (c == '\0') c = ' ';
    return cmdline;
}

bool is_keeper(const std::string& cmdline) {
    return cmdline.substr(0, cmdline.find(' ')).ends_with("/voxtrel-runtime-keeper");
}

// Living processes whose command line names `part` (the test's own folder): the stand-ins, their
// forked workers and the wrappers that run them, and with `keepers` the runtimes' keepers and their
// sentinels too (they carry the program's command line after their own).
size_t processes_naming(const std::string& part, bool keepers = true) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
        const std::string cmdline = cmdline_of(pid);
        if (cmdline.find(part) != std::string::npos && (keepers || !is_keeper(cmdline)) &&
            testing::process_alive(std::stoi(pid)))
            ++n;
    }
    return n;
}

pid_t parent_of(pid_t pid) {
    const std::string stat = testing::proc_file(std::to_string(pid), "stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos ? 0 : static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

// The keepers that `parent` started, for the program named `program` (or any).
std::vector<pid_t> keepers_of(pid_t parent, const std::string& program = "") {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = cmdline_of(pid);
        if (is_keeper(cmdline) && parent_of(std::stoi(pid)) == parent &&
            (program.empty() || cmdline.find(" " + program + " ") != std::string::npos))
            out.push_back(std::stoi(pid));
    }
    return out;
}

// Runs `work` on a thread of its own: whether it returned within `limit`, and how long it took.
// A stop that hangs shows as a failure instead of a hung test (the thread is then left behind).
std::pair<bool, double> returns_within(std::chrono::seconds limit, const std::function<void()>& work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    const auto started = std::chrono::steady_clock::now();
    std::thread thread([done, work] {
        work();
        done->store(true);
    });
    const bool returned = eventually([&] { return done->load(); }, limit);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (returned) thread.join();
    else thread.detach();
    return {returned, seconds};
}

// A data folder with the Gemma model and the cleanup model in it, the stand-ins copied into it
// (so that the user nobody may run them and their processes are told by the folder), and both
// runtimes named through their variables.
class ResidentRuntimeTest : public ::testing::Test {
protected:
    TempDir data_;
    ScopedEnv data_env_{"VOXTREL_DATA_DIR", data_.str().c_str()};
    ScopedEnv home_env_{"HOME", data_.str().c_str()};
    ScopedEnv llama_dir_{"LLAMA_STAND_IN_DIR", (data_.path() / "llama").c_str()};
    ScopedEnv gemma_record_{"LITERT_STAND_IN_RECORD", nullptr};
    ScopedEnv no_shape_{"STAND_IN_SHAPE", nullptr};
    ScopedEnv no_backend_{"VOXTREL_LITERT_BACKEND", nullptr};

    void SetUp() override {
        gemma_engine::unload_model();
        formatting_engine::unload_model();
        main::connect_engines();
        gemma_engine::set_runtime_limits(
            {std::chrono::milliseconds(5000), std::chrono::milliseconds(5000), std::chrono::milliseconds(20000)});
        formatting_engine::set_formatter_limits({std::chrono::milliseconds(5000), std::chrono::milliseconds(500),
                                                 std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                                                 std::chrono::milliseconds(3000)});
        fs::create_directories(data_.path() / "models");
        fs::create_directories(data_.path() / "llama");
        fs::create_directories(data_.path() / "bin");
        std::ofstream(data_.path() / "models" / std::string(model_manager::find_speech_model(kGemma)->filename))
            << "Hello from Gemma.";
        std::ofstream(data_.path() / "fmt-small.gguf") << "gguf";
        model_manager::set_active_model_id(kGemma);
        for (const Runtime& r : kRuntimes) {
            fs::copy_file(r.stand_in, stand_in(r));
            ::setenv(r.variable, stand_in(r).c_str(), 1);
        }
    }
    void TearDown() override {
        gemma_engine::unload_model();
        formatting_engine::unload_model();
        gemma_engine::set_runtime_limits({});
        formatting_engine::set_formatter_limits({});
        for (const Runtime& r : kRuntimes) ::unsetenv(r.variable);
    }

    fs::path stand_in(const Runtime& r) const { return data_.path() / "bin" / fs::path(r.stand_in).filename(); }

    // A script that runs the runtime's stand-in, named in place of it.
    void name_wrapper(const Runtime& r, const std::string& script) const {
        const fs::path path = data_.path() / "bin" / (std::string(r.name) + "-wrapper");
        std::string text = script;
        for (size_t at; (at = text.find("STAND_IN")) != std::string::npos;) text.replace(at, 8, stand_in(r).string());
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        ::setenv(r.variable, path.c_str(), 1);
    }

    size_t servers_left() const { return processes_naming(data_.str()); }                 // keepers included
    size_t servers_running() const { return processes_naming(data_.str(), false); }  // the runtimes' own

    // `body` as this user, then as nobody when this is root, with the data folder theirs.
    void as_root_and_as_nobody(const std::function<void()>& body) { testing::as_root_and_as_nobody({data_.path()}, body); }

    // The keeper of runtime `r`, started by this process.
    pid_t keeper_of(const Runtime& r) const {
        const char* program = std::getenv(r.variable);
        const std::vector<pid_t> keepers = keepers_of(::getpid(), program ? program : "");
        return keepers.size() == 1 ? keepers[0] : 0;
    }

    void quit() {
        platform::FakeShell shell;
        main::install_exit_handler(&shell, main::real_hooks());
        shell.exit(0);
    }
};

// Every way a server lays out its processes: its listener is its own, it answers, and neither an
// unload nor quitting leaves any of its processes running.
TEST_F(ResidentRuntimeTest, EveryShapeOfARuntimeIsItsOwnAndStopsWhole) {
    struct Shape {
        const char* name;
        const char* wrapper;  // a script that runs STAND_IN, or none
        const char* layout;   // STAND_IN_SHAPE
        size_t running;       // its processes while loaded (keeper and sentinel aside)
    };
    const Shape shapes[] = {
        {"plain", nullptr, nullptr, 1},
        {"sh wrapper without exec", "#!/bin/sh\nexport X=1\nSTAND_IN \"$@\"\n", nullptr, 2},
        {"bash wrapper without exec", "#!/bin/bash\nexport X=1\nSTAND_IN \"$@\"\n", nullptr, 2},
        {"exec wrapper", "#!/bin/sh\nexport X=1\nexec STAND_IN \"$@\"\n", nullptr, 1},
        {"fork-then-bind", nullptr, "fork-then-bind", 2},
        {"fork-and-close", nullptr, "fork-and-close", 2},
        {"keep-listener, serve from a child", nullptr, "keep-listener", 2},
        {"four pre-fork workers", nullptr, "pre-fork:4", 5},
        {"daemonizing", nullptr, "daemonize", 1},
        {"bind, then daemonize", nullptr, "bind-then-daemonize", 1},
        {"a program that calls setsid()", nullptr, "setsid", 1},
    };
    as_root_and_as_nobody([&] {
        std::printf("| runtime | shape | user | outcome | running while loaded | left after unload | left after quit |\n");
        for (const Runtime& r : kRuntimes) {
            for (const Shape& shape : shapes) {
                SCOPED_TRACE(std::string(r.name) + ", " + shape.name);
                ::setenv(r.variable, stand_in(r).c_str(), 1);
                if (shape.wrapper) name_wrapper(r, shape.wrapper);
                ScopedEnv layout("STAND_IN_SHAPE", shape.layout);
                std::string outcome;
                size_t running = 0, after_unload = 0, after_quit = 0;
                for (const bool by_quitting : {false, true}) {
                    auto loaded = r.load(data_.path());
                    auto answered = loaded ? r.request(data_.path()) : support::Result<std::string>(support::err(""));
                    if (!by_quitting) {
                        outcome = !loaded ? loaded.error() : answered ? "answered" : answered.error();
                        eventually([&] { return servers_running() == shape.running; });
                        running = servers_running();
                    }
                    EXPECT_TRUE(loaded.ok()) << loaded.error();
                    EXPECT_EQ(answered.ok() ? *answered : answered.error(), r.answer);
                    if (by_quitting) quit();
                    else r.unload();
                    (by_quitting ? after_quit : after_unload) = servers_left();
                }
                EXPECT_EQ(running, shape.running);
                EXPECT_EQ(after_unload, 0u);
                EXPECT_EQ(after_quit, 0u);
                std::printf("| %s | %s | %s | %s | %zu | %zu | %zu |\n", r.name, shape.name,
                            ::geteuid() == 0 ? "root" : "nobody", outcome.c_str(), running, after_unload, after_quit);
            }
            ::setenv(r.variable, stand_in(r).c_str(), 1);
        }
    });
}

// Another program took the reserved port before the runtime bound it (the runtime then cannot
// listen there and exits, and is not yet waited for when the port is checked): nothing is sent to
// that program; the runtime starts once more on a new port, and when that one is taken too the
// load fails.
TEST_F(ResidentRuntimeTest, AStrangerOnTheReservedPortIsSentNothing) {
    as_root_and_as_nobody([&] {
        for (const Runtime& r : kRuntimes) {
            for (const int taken : {1, 2}) {
                SCOPED_TRACE(std::string(r.name) + ", taken " + std::to_string(taken));
                r.unload();
                testing::StrangersOnReservedPorts strangers(taken);
                ASSERT_TRUE(strangers.held());
                const auto& [first, second, layer] = strangers;
                LogCapture log;
                auto loaded = r.load(data_.path());
                auto taken_text = [&](uint16_t port) {
                    return "another program listens on localhost:" + std::to_string(port) + ", the port reserved for " +
                           r.port_use;
                };
                EXPECT_FALSE(strangers.contacted()) << "by the load";
                EXPECT_TRUE(log.contains(r.log_prefix + taken_text(first.port()) + "; stopping the " + r.child +
                                         ", starting it on another port"))
                    << log.text();
                const std::vector<uint16_t> reserved = layer->reserved();
                ASSERT_EQ(reserved.size(), 2u) << "one more start, no third";
                if (taken == 1) {
                    ASSERT_TRUE(loaded.ok()) << loaded.error();
                    EXPECT_EQ(started_port(log, r), reserved[1]);
                    auto answered = r.request(data_.path());
                    EXPECT_EQ(answered.ok() ? *answered : answered.error(), r.answer);
                } else {
                    EXPECT_EQ(loaded.ok() ? "" : loaded.error(),
                              std::string(r.start_failure) + ": " + taken_text(second.port()) +
                                  " (nothing was sent to it)");
                }
                const std::vector<pid_t> started = layer->started();
                ASSERT_EQ(started.size(), 2u);
                EXPECT_FALSE(testing::process_alive(started[0])) << "the runtime on the taken port is stopped";
                EXPECT_EQ(testing::process_alive(started[1]), taken == 1);
                EXPECT_FALSE(strangers.contacted()) << "after the load and a request";
            }
            r.unload();
        }
    });
}

// A listener of the same user that joins a ready runtime's port (SO_REUSEPORT): the request that
// finds it is sent to neither and fails at once, saying why, while the runtime starts again on a
// new port in the background; the request after waits for that start and goes there. An unload
// during that start wins: the start is stopped and nothing runs or is started after it.
TEST_F(ResidentRuntimeTest, AStrangerThatJoinsALiveRuntimesPortIsSentNothing) {
    ScopedEnv reuse("STAND_IN_REUSEPORT", "1");
    const fs::path gate = data_.path() / "gate";
    as_root_and_as_nobody([&] {
        for (const Runtime& r : kRuntimes) {
            for (const bool unload_meanwhile : {false, true}) {
                SCOPED_TRACE(std::string(r.name) + (unload_meanwhile ? ", unloaded during the start" : ""));
                // Each start of the runtime waits until the gate is open: the one beside the
                // stranger cannot end before the test opens it.
                name_wrapper(r, "#!/bin/sh\nwhile [ ! -e '" + gate.string() +
                                    "' ]; do sleep 0.02; done\nexec STAND_IN \"$@\"\n");
                std::ofstream(gate).close();
                LogCapture log;
                ASSERT_TRUE(r.load(data_.path()).ok());
                const uint16_t port = started_port(log, r);
                ASSERT_NE(port, 0);
                fs::remove(gate);

                testing::HeldPort stranger(testing::HeldPort::Kind::joining, port);
                ASSERT_TRUE(stranger.held()) << std::strerror(errno);

                auto refused = r.request(data_.path());
                EXPECT_EQ(refused.ok() ? "answered" : refused.error(),
                          std::string(r.request_refusal) + ": another program now listens on localhost:" +
                              std::to_string(port) + " beside the runtime; nothing was sent to it");
                EXPECT_TRUE(eventually([&] { return started_port(log, r) != port; }))
                    << "started again on a new port, with the gate still closed: " << log.text();
                if (unload_meanwhile) {
                    r.unload();
                    const std::string gave_up = std::string(r.log_prefix) + "could not start the " + r.child + " again: ";
                    EXPECT_TRUE(eventually([&] { return log.contains(gave_up); })) << log.text();
                    EXPECT_TRUE(log.contains(gave_up + "The ") && log.contains(" model load was stopped\n"))
                        << log.text();
                    std::ofstream(gate).close();
                    EXPECT_FALSE(r.request(data_.path()).ok()) << "nothing is loaded after the unload";
                    EXPECT_EQ(log.count(r.starting), 2u) << "no start after the unload";
                } else {
                    std::thread open_gate([&] { std::ofstream(gate).close(); });
                    auto answered = r.request(data_.path());
                    open_gate.join();
                    EXPECT_EQ(answered.ok() ? *answered : answered.error(), r.answer);
                    EXPECT_EQ(log.count(r.starting), 2u) << log.text();
                }
                EXPECT_FALSE(stranger.was_connected());
                r.unload();
                EXPECT_TRUE(eventually([&] { return servers_left() == 0u; })) << servers_left();
            }
        }
    });
}

// A runtime that keeps its open files from the app (not dumpable, as a set-user-ID program is)
// cannot be told from a stranger by an ordinary user: the load says so, is not taken for a
// stranger's, and stops the runtime. Root can tell, and the load succeeds.
TEST_F(ResidentRuntimeTest, ARuntimeWhoseFilesCannotBeReadIsNoStranger) {
    ScopedEnv undumpable("STAND_IN_UNDUMPABLE", "1");
    as_root_and_as_nobody([&] {
        for (const Runtime& r : kRuntimes) {
            SCOPED_TRACE(r.name);
            LogCapture log;
            auto loaded = r.load(data_.path());
            if (::geteuid() == 0) {
                EXPECT_TRUE(loaded.ok()) << loaded.error();
            } else {
                ASSERT_FALSE(loaded.ok());
                EXPECT_TRUE(loaded.error().find("open files cannot be read (process ") != std::string::npos &&
                            loaded.error().find(": Permission denied); ") != std::string::npos)
                    << loaded.error();
                EXPECT_FALSE(log.contains("another program")) << log.text();
            }
            r.unload();
            EXPECT_EQ(servers_left(), 0u);
        }
    });
}

// Runs only as the helper process of the next test: loads both runtimes through a wrapper that
// does not exec, with four workers each, and waits to be killed.
TEST_F(ResidentRuntimeTest, HelperHoldsBothRuntimes) {
    const char* ready = std::getenv("RESIDENT_HELPER_READY");
    if (!ready) GTEST_SKIP() << "only run by AKilledAppTakesEveryProcessOfItsRuntimesAlong";
    ScopedEnv layout("STAND_IN_SHAPE", "pre-fork:4");
    for (const Runtime& r : kRuntimes) {
        name_wrapper(r, "#!/bin/sh\nSTAND_IN \"$@\"\n");
        ASSERT_TRUE(r.load(data_.path()).ok());
    }
    // The killed helper cannot clean up after itself: the test removes its folder.
    std::ofstream(std::string(ready) + ".tmp") << data_.str();
    fs::rename(std::string(ready) + ".tmp", ready);
    for (;;) ::pause();
}

// The app killed with SIGKILL, its runtimes' keepers as they are and stopped: nothing of the
// runtimes is left.
TEST_F(ResidentRuntimeTest, AKilledAppTakesEveryProcessOfItsRuntimesAlong) {
    for (const bool keepers_stopped : {false, true}) {
        SCOPED_TRACE(keepers_stopped ? "keepers stopped" : "keepers running");
        const std::string ready = (data_.path() / ("helper-ready-" + std::to_string(keepers_stopped))).string();
        ScopedEnv helper_env("RESIDENT_HELPER_READY", ready.c_str());
        testing::Child helper({fs::read_symlink("/proc/self/exe").string(),
                               "--gtest_filter=ResidentRuntimeTest.HelperHoldsBothRuntimes"});
        ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
        const std::string helper_data = read_all(ready);
        ASSERT_TRUE(helper_data.starts_with(fs::temp_directory_path().string() + "/")) << helper_data;
        EXPECT_TRUE(eventually([&] { return processes_naming(helper_data, false) == 2u * (1 + 1 + 4); }))
            << processes_naming(helper_data, false) << " processes; a wrapper, a server and four workers each";
        if (keepers_stopped) {
            const std::vector<pid_t> keepers = keepers_of(helper.pid());
            EXPECT_EQ(keepers.size(), 2u);
            for (pid_t keeper : keepers) EXPECT_EQ(::kill(keeper, SIGSTOP), 0);
        }
        helper.signal(SIGKILL);
        EXPECT_EQ(helper.wait(), 128 + SIGKILL);
        EXPECT_TRUE(eventually([&] { return processes_naming(helper_data) == 0; }))
            << processes_naming(helper_data) << " processes outlived the app that started them";
        fs::remove_all(helper_data);
    }
}

// A runtime whose server crashes beside a helper it started in the background: the runtime has
// ended, the next request says so and the helper is stopped; selecting the model again starts it
// anew. A program that fails at once and leaves a child behind fails the load at once.
TEST_F(ResidentRuntimeTest, ARuntimeThatEndsBesideAHelperHasEnded) {
    fs::copy_file("/bin/sleep", data_.path() / "bin" / "linger");
    as_root_and_as_nobody([&] {
        for (const Runtime& r : kRuntimes) {
            SCOPED_TRACE(r.name);
            name_wrapper(r, "#!/bin/sh\n\"$(dirname STAND_IN)/linger\" 1000000 &\nexec STAND_IN \"$@\"\n");
            ASSERT_TRUE(r.load(data_.path()).ok());
            const pid_t keeper = keeper_of(r);
            ASSERT_GT(keeper, 0);
            std::ifstream children("/proc/" + std::to_string(keeper) + "/task/" + std::to_string(keeper) + "/children");
            std::vector<pid_t> kept;
            for (pid_t child; children >> child;) kept.push_back(child);
            pid_t server = 0;
            for (pid_t child : kept)
                if (cmdline_of(std::to_string(child)).find(stand_in(r).string()) != std::string::npos) server = child;
            ASSERT_GT(server, 0) << "the server among the keeper's children";
            ASSERT_EQ(::kill(server, SIGSEGV), 0);
            EXPECT_TRUE(eventually([&] { return !testing::process_alive(server); }));
            auto refused = r.request(data_.path());
            EXPECT_FALSE(refused.ok()) << "answered from a runtime that has ended";
            EXPECT_TRUE(eventually([&] { return servers_running() == 0; })) << "the lingering helper was stopped";
            LogCapture log;
            auto reloaded = r.load(data_.path());
            EXPECT_TRUE(reloaded.ok()) << reloaded.error();
            EXPECT_TRUE(log.contains(r.starting)) << "started anew";
            auto answered = r.request(data_.path());
            EXPECT_EQ(answered.ok() ? *answered : answered.error(), r.answer);
            r.unload();
            EXPECT_EQ(servers_left(), 0u);

            name_wrapper(r, "#!/bin/sh\n\"$(dirname STAND_IN)/linger\" 1000000 &\nexit 3\n");
            auto failed = r.load(data_.path());
            ASSERT_FALSE(failed.ok());
            EXPECT_NE(failed.error().find("exited during startup (exit status: 3)"), std::string::npos) << failed.error();
            EXPECT_EQ(servers_left(), 0u);
            r.unload();
            ::setenv(r.variable, stand_in(r).c_str(), 1);
        }
    });
}

// A keeper killed (by the runtime or any program of the user) takes its runtime along at once,
// and the next request and load go on as after any end; a stopped keeper delays neither the
// unload nor the quit beyond their bound, and leaves nothing either. Prints the times taken.
TEST_F(ResidentRuntimeTest, AKilledOrStoppedKeeperLeavesNothingAndDelaysNoStop) {
    ScopedEnv layout("STAND_IN_SHAPE", "pre-fork:4");
    as_root_and_as_nobody([&] {
        for (const Runtime& r : kRuntimes) {
            SCOPED_TRACE(r.name);
            name_wrapper(r, "#!/bin/sh\nSTAND_IN \"$@\"\n");
            ASSERT_TRUE(r.load(data_.path()).ok());
            ASSERT_TRUE(eventually([&] { return servers_running() == 6u; })) << servers_running();
            const pid_t keeper = keeper_of(r);
            ASSERT_GT(keeper, 0);
            ASSERT_EQ(::kill(keeper, SIGKILL), 0);
            EXPECT_TRUE(eventually([&] { return servers_running() == 0; }))
                << servers_running() << " processes of the runtime outlived its killed keeper";
            auto refused = r.request(data_.path());
            EXPECT_FALSE(refused.ok());
            auto reloaded = r.load(data_.path());
            EXPECT_TRUE(reloaded.ok()) << reloaded.error();
            auto answered = r.request(data_.path());
            EXPECT_EQ(answered.ok() ? *answered : answered.error(), r.answer);

            const pid_t stopped = keeper_of(r);
            ASSERT_GT(stopped, 0);
            ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
            const auto [returned, seconds] = returns_within(std::chrono::seconds(30), r.unload);
            EXPECT_TRUE(returned) << "the unload never returned";
            EXPECT_EQ(servers_left(), 0u);
            std::printf("| %s | unload, keeper stopped | %s | %.2f s |\n", r.name,
                        ::geteuid() == 0 ? "root" : "unprivileged", seconds);
            ::setenv(r.variable, stand_in(r).c_str(), 1);
        }
        for (const Runtime& r : kRuntimes) {
            name_wrapper(r, "#!/bin/sh\nSTAND_IN \"$@\"\n");
            ASSERT_TRUE(r.load(data_.path()).ok());
            const pid_t keeper = keeper_of(r);
            ASSERT_GT(keeper, 0);
            ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
        }
        const auto [returned, seconds] = returns_within(std::chrono::seconds(30), [&] { quit(); });
        EXPECT_TRUE(returned) << "the quit never returned";
        EXPECT_EQ(servers_left(), 0u);
        std::printf("| both | quit, keepers stopped | %s | %.2f s |\n", ::geteuid() == 0 ? "root" : "unprivileged", seconds);
        for (const Runtime& r : kRuntimes) ::setenv(r.variable, stand_in(r).c_str(), 1);
    });
}

}  // namespace
}  // namespace voxtrel
