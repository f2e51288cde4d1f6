// Choosing a cleanup model the ways the page does (selection, deletion, the built-in rules, and
// the load command with a path), against the stand-in llama-server: which server runs
// afterwards, what is recorded and what the page is told.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "formatting_engine/formatting_engine.h"
#include "main/app.h"
#include "main/dispatcher.h"
#include "model_manager/models_folder.h"
#include "model_manager/selection.h"
#include "platform/shell/fake_shell.h"
#include "test_support/held_port.h"
#include "test_support/temp_dir.h"

namespace voxtrel::formatting_engine {
namespace {

namespace fs = std::filesystem;
using voxtrel::testing::ScopedEnv;

// The file that the catalog id fmt-small resolves to, as the selection log and
// get_formatting_model_name show.
constexpr const char* kSmallFile = "Qwen3-0.6B-Q4_K_M.gguf";

// Returns nullopt when the file cannot be opened, so callers can tell a missing record from an
// empty one.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the process has ended and been reaped (stop_runtime waits for it).
bool gone(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Each case gets its own data folder and a record folder. The server program named by
// LLAMA_STAND_IN writes its args and pid files into the record folder, and
// VOXTREL_LLAMA_SERVER_BIN makes the engine start that program.
class CleanupSelectionTest : public ::testing::Test {
protected:
    voxtrel::testing::TempDir data_;
    voxtrel::testing::TempDir record_;
    ScopedEnv data_env_{"VOXTREL_DATA_DIR", data_.str().c_str()};
    ScopedEnv bin_{"VOXTREL_LLAMA_SERVER_BIN", LLAMA_STAND_IN};
    ScopedEnv record_env_{"LLAMA_STAND_IN_DIR", record_.str().c_str()};
    voxtrel::testing::HeldPort no_proxy_port_;  // a proxy that answers nothing
    ScopedEnv proxy_{"http_proxy", no_proxy_port_.url().c_str()};
    platform::FakeShell shell_;

    fs::path models() const { return data_.path() / "models"; }
    fs::path small() const { return models() / kSmallFile; }
    // The record holds the catalog id, not the file path.
    std::optional<std::string> active_file() const { return read_file(models() / "active_formatting_model.txt"); }
    // Gives the name and JSON payload of the latest emitted event, or an empty string when none
    // was emitted.
    std::string last_event() {
        auto emitted = shell_.emitted();
        if (emitted.empty()) return "";
        return emitted.back().event + " " + emitted.back().payload.dump();
    }

    // A four-byte file is enough for fmt-small to count as downloaded. The loaded model is
    // process-wide, so it is unloaded first in case an earlier case left one running.
    void SetUp() override {
        fs::create_directories(models());
        std::ofstream(small()) << "gguf";
        unload_model();
    }
    void TearDown() override { unload_model(); }
};

TEST_F(CleanupSelectionTest, SelectingAModelStartsItsServerRecordsItAndTellsThePage) {
    voxtrel::testing::LogCapture log;
    ASSERT_TRUE(model_manager::select_formatting_model("fmt-small", &shell_).ok());
    // The server's process id, present only while a server is resident.
    const auto pid = resident_server_pid();
    ASSERT_TRUE(pid);
    // The engine holds the full file path, while the record file holds the catalog id.
    EXPECT_EQ(get_formatting_model_name(), small().string());
    EXPECT_EQ(active_file(), "fmt-small");
    EXPECT_EQ(last_event(), "formatting-model-changed \"fmt-small\"");
    EXPECT_NE(log.text().find("model_manager: selected formatting model: fmt-small (Qwen3-0.6B-Q4_K_M.gguf)\n"),
              std::string::npos)
        << log.text();
    // A cleanup through the running server returns the text with a final period.
    auto cleaned = format_with_llama(small().string(), "hello there", "", {});
    EXPECT_EQ(cleaned ? cleaned.value() : cleaned.error(), "hello there.");

    // A model that is not downloaded changes nothing.
    auto refused = model_manager::select_formatting_model("fmt-medium", &shell_);
    EXPECT_EQ(refused.ok() ? "" : refused.error(), "Formatting model not downloaded yet");
    EXPECT_EQ(resident_server_pid(), pid);
    EXPECT_EQ(active_file(), "fmt-small");
    // There is still only one event, so the refused selection emitted nothing.
    EXPECT_EQ(shell_.emitted().size(), 1u);
}

TEST_F(CleanupSelectionTest, WithoutTheServerProgramTheSelectionFailsAndTheLogSaysWhatIsMissing) {
    voxtrel::testing::TempDir empty;
    // A blank override and an empty PATH leave no server program to find.
    ScopedEnv bin("VOXTREL_LLAMA_SERVER_BIN", "  ");
    ScopedEnv path("PATH", empty.str().c_str());
    voxtrel::testing::LogCapture log;
    auto refused = model_manager::select_formatting_model("fmt-small", &shell_);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("needs llama.cpp's llama-server"), std::string::npos) << refused.error();
    // The log line carries exactly the error returned to the caller.
    EXPECT_NE(log.text().find("model_manager: could not select formatting model fmt-small: " + refused.error() + "\n"),
              std::string::npos)
        << log.text();
    EXPECT_FALSE(resident_server_pid());
    EXPECT_FALSE(active_file());
    EXPECT_TRUE(shell_.emitted().empty());
}

TEST_F(CleanupSelectionTest, LeavingTheModelStopsItsServer) {
    struct Case {
        const char* name;
        bool deleting;                      // else the built-in rules are chosen
        std::optional<std::string> active;  // ACTIVE_MODEL afterwards
        std::optional<std::string> file;    // "active_formatting_model.txt" afterwards
        const char* reported;               // get_active_formatting_model_id afterwards
        std::string event;                  // the last event afterwards
    };
    // Deleting leaves no model in memory and no record, and the reported id falls back to
    // fmt-apple; delete takes no shell, so the last event is still the selection's. Choosing the
    // built-in rules puts the marker in memory and emits fmt-apple, while the record and the
    // reported id stay fmt-small.
    const Case cases[] = {
        {"deleting it", true, std::nullopt, std::nullopt, "fmt-apple", "formatting-model-changed \"fmt-small\""},
        {"the built-in rules", false, std::string(kBuiltinCleanupMarker), "fmt-small", "fmt-small",
         "formatting-model-changed \"fmt-apple\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is rewritten on each pass because the deleting case removes it.
        std::ofstream(small()) << "gguf";
        ASSERT_TRUE(model_manager::select_formatting_model("fmt-small", &shell_).ok());
        const auto pid = resident_server_pid();
        ASSERT_TRUE(pid);
        ASSERT_TRUE(c.deleting ? model_manager::delete_formatting_model("fmt-small").ok()
                               : model_manager::activate_apple_formatting(&shell_).ok());
        // gone checks /proc, so this holds only once the process has been reaped, which shows the
        // stop waited for it.
        EXPECT_TRUE(gone(*pid));
        EXPECT_FALSE(resident_server_pid());
        EXPECT_EQ(get_formatting_model_name(), c.active);
        EXPECT_EQ(active_file(), c.file);
        EXPECT_EQ(model_manager::get_active_formatting_model_id(), c.reported);
        EXPECT_EQ(fs::exists(small()), !c.deleting);
        EXPECT_EQ(last_event(), c.event);
    }
}

TEST_F(CleanupSelectionTest, TheAppsExitStopsTheServer) {
    ASSERT_TRUE(model_manager::select_formatting_model("fmt-small", &shell_).ok());
    const auto pid = resident_server_pid();
    ASSERT_TRUE(pid);
    // The exit handler installed with the real hooks stops the resident server when the shell
    // exits.
    main::install_exit_handler(&shell_, main::real_hooks());
    shell_.exit(0);
    EXPECT_TRUE(gone(*pid));
    EXPECT_FALSE(get_formatting_model_name());
}

// An answer not delivered by the time dispatch returns shows up as a "no answer" error.
dispatch::Answer load_command(const std::string& path) {
    std::optional<dispatch::Answer> answer;
    EXPECT_TRUE(dispatch::dispatch("load_formatting_model", Json{{"path", path}}, nullptr,
                                   [&](dispatch::Answer a) { answer.emplace(std::move(a)); }));
    return answer.value_or(dispatch::Answer(support::err("no answer")));
}

// The folder gets a link to a file outside it, a nested file and a link to an outside folder, next
// to the plain model file.
TEST_F(CleanupSelectionTest, TheLoadCommandStartsOnlyFilesOfTheModelsFolder) {
    voxtrel::testing::TempDir elsewhere;
    const fs::path outside = elsewhere.path() / "outside.gguf";
    std::ofstream(outside) << "gguf";
    fs::create_symlink(outside, models() / "linked.gguf");
    fs::create_directories(models() / "sub");
    std::ofstream(models() / "sub" / "nested.gguf") << "gguf";
    fs::create_directory_symlink(elsewhere.path(), models() / "linked-folder");
    const std::string refused = "Formatting model must be a file in the models folder: ";
    struct Case {
        const char* name;
        std::string path;
        std::string expected;  // "ok", or the error
    };
    // Only direct entries of the models folder are accepted. A link placed in the folder passes
    // even though its target is elsewhere, and a .. path that lands back in the folder passes.
    // Subfolders, linked folders and paths that leave the folder are refused, with the path quoted
    // as given.
    const Case cases[] = {
        {"a file of the folder", small().string(), "ok"},
        {"a link in the folder to a file elsewhere", (models() / "linked.gguf").string(), "ok"},
        {"a file elsewhere", outside.string(), refused + outside.string()},
        {"a file of the folder named through ..", (models() / "sub" / ".." / kSmallFile).string(), "ok"},
        {"a file elsewhere named through ..",
         (models() / ".." / ".." / elsewhere.path().filename() / "outside.gguf").string(),
         refused + (models() / ".." / ".." / elsewhere.path().filename() / "outside.gguf").string()},
        {"a file in a subfolder", (models() / "sub" / "nested.gguf").string(),
         refused + (models() / "sub" / "nested.gguf").string()},
        {"a file in a linked folder", (models() / "linked-folder" / "outside.gguf").string(),
         refused + (models() / "linked-folder" / "outside.gguf").string()},
        {"a missing file", (models() / "missing.gguf").string(),
         "Formatting model not found: " + (models() / "missing.gguf").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no server and no args file, so an args file afterwards means this
        // case started a server.
        unload_model();
        fs::remove(record_.path() / "args");
        auto answer = load_command(c.path);
        EXPECT_EQ(answer.ok() ? "ok" : answer.error(), c.expected);
        EXPECT_EQ(resident_server_pid().has_value(), answer.ok());
        EXPECT_EQ(fs::exists(record_.path() / "args"), answer.ok());  // nothing was started
        EXPECT_EQ(get_formatting_model_name(), answer.ok() ? std::optional<std::string>(c.path) : std::nullopt);
    }
    // The same command accepts the built-in marker, which needs no file.
    auto marker = load_command(std::string(kBuiltinCleanupMarker));
    EXPECT_TRUE(marker.ok());
    EXPECT_EQ(get_formatting_model_name(), std::string(kBuiltinCleanupMarker));
}

}  // namespace
}  // namespace voxtrel::formatting_engine

namespace voxtrel::formatting_engine {
namespace {

// The window's commands run on the main thread: none of them may wait for a server that is
// still starting. Choosing the built-in rules, deleting the model being loaded, unloading and
// quitting each stop the load (its server ends) and answer without waiting for its deadline,
// which the stand-in (never listening) would otherwise run into.
TEST_F(CleanupSelectionTest, MainThreadCommandsStopALoadInsteadOfWaitingForIt) {
    // A command that waited for the 60 s ready limit would far outlast the 10 s poll below, so a
    // prompt answer can only come from stopping the load.
    ScopedEnv mode("LLAMA_STAND_IN_MODE", "never-listen");
    const FormatterLimits before = formatter_limits();
    FormatterLimits limits = before;
    limits.ready = std::chrono::seconds(60);
    set_formatter_limits(limits);
    struct Case {
        const char* name;
        std::function<void(platform::FakeShell&)> act;
    };
    const Case cases[] = {
        {"the built-in rules",
         [](platform::FakeShell& s) { EXPECT_TRUE(model_manager::activate_apple_formatting(&s)); }},
        {"deleting the model",
         [](platform::FakeShell&) { EXPECT_TRUE(model_manager::delete_formatting_model("fmt-small")); }},
        {"unloading", [](platform::FakeShell&) { unload_model(); }},
        {"quitting",
         [](platform::FakeShell& s) {
             main::install_exit_handler(&s, main::real_hooks());
             s.exit(0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the old pid record makes the poll below read this pass's server, not the
        // previous one's.
        std::ofstream(small()) << "gguf";
        fs::remove(record_.path() / "pid");
        std::optional<support::Status> loaded;
        std::atomic<bool> returned{false};
        std::thread loader([&] {
            loaded = model_manager::select_formatting_model("fmt-small", &shell_);
            returned = true;
        });
        // The server has started and the load is waiting for it.
        std::optional<std::string> pid_text;
        // Polls up to 2000 times 5 ms, about 10 s, until the server has written its pid and
        // LOAD_IN_FLIGHT is set, which is when the load is blocked waiting.
        for (int i = 0; i < 2000 && !(pid_text && !pid_text->empty() && LOAD_IN_FLIGHT.load()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pid_text = read_file(record_.path() / "pid");
        }
        ASSERT_TRUE(pid_text && !pid_text->empty());
        const int pid = std::stoi(*pid_text);

        // The command runs on this thread while the loader thread is still waiting for the server.
        c.act(shell_);
        EXPECT_FALSE(loading_model_path()) << "the load was stopped by the command";
        EXPECT_TRUE(gone(pid)) << "its server ended before the command answered";
        loader.join();
        ASSERT_TRUE(loaded);
        // The loader gets the stopped-load error, and afterwards no server is resident, no load is
        // in flight and fmt-small is not recorded.
        EXPECT_EQ(loaded->ok() ? "" : loaded->error(), "The formatting model load was stopped");
        EXPECT_FALSE(resident_server_pid());
        EXPECT_FALSE(LOAD_IN_FLIGHT.load());
        EXPECT_NE(active_file(), "fmt-small");
    }
    // Restores the limits saved at the start so later cases use the usual ready time.
    set_formatter_limits(before);
}

}  // namespace
}  // namespace voxtrel::formatting_engine
