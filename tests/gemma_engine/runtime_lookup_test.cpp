/*
 * Checks how runtime_binary finds the LiteRT-LM program: the VOXTREL_LITERT_LM_BIN variable comes
 * first, then $HOME/.local/bin/litert-lm, then the output of `which`. Each test installs a fake
 * command runner and points HOME at a fresh temporary folder. The table test builds the files for
 * each case, sets the variable and the fake's answer, and then requires runtime_binary and
 * ensure_runtime_available to agree on success or the error text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gemma_engine/runtime_lookup.h"
#include "platform/command_runner/fake_command_runner.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;

namespace voxtrel::gemma_engine {
namespace {

using platform::CommandOutput;
using voxtrel::testing::ScopedEnv;
using voxtrel::testing::TempDir;

// Must match exactly the text returned when no route finds a program.
const std::string kInstallAdvice =
    "Gemma audio needs the local LiteRT-LM runtime. Install it once with `uv tool install litert-lm`, then select "
    "the model again.";

class RuntimeLookupTest : public ::testing::Test {
protected:
    TempDir dir_;
    // HOME points into the temporary folder, so the home lookup sees only programs made by
    // program().
    ScopedEnv home_{"HOME", dir_.str().c_str()};
    std::shared_ptr<platform::FakeCommandRunner> runner_ = std::make_shared<platform::FakeCommandRunner>();

    // The shared fake is installed for each test and removed afterwards, so no other test sees it.
    void SetUp() override { platform::set_command_runner(runner_); }
    void TearDown() override { platform::set_command_runner(nullptr); }

    fs::path program(const std::string& name) const {
        const fs::path path = dir_.path() / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        // Replaces the file's mode with read, write and run for the owner only.
        fs::permissions(path, fs::perms::owner_all);  // a program only when it may be run
        return path;
    }
    // `which` answers with this exit status and output; nullopt: it cannot be run at all.
    void which_answers(std::optional<CommandOutput> output) {
        // The handler ignores argv; the arguments of each call are checked later through calls().
        runner_->set_handler([output](const std::vector<std::string>&) -> support::Result<CommandOutput> {
            // Failing to run `which` gives an error, which runtime_binary reports with the "Could
            // not locate LiteRT-LM: " prefix, as the last case expects.
            if (!output) return support::err("No such file or directory");
            return *output;
        });
    }
};

TEST_F(RuntimeLookupTest, VariableThenHomeThenWhich) {
    const fs::path from_variable = program("bin/from-variable");
    const fs::path from_which = program("elsewhere/litert-lm");
    fs::create_directories(dir_.path() / "a-folder");
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        bool in_home;
        std::optional<CommandOutput> which;
        std::string result;  // a path, or the error text
    };
    const std::string which_line = from_which.string() + "\n";
    // The cases cover these rules: the variable is trimmed; a blank variable counts as unset; a
    // variable naming a missing file or a folder falls through to `which`; and `which` failing,
    // naming a file that does not exist, or giving output that is not valid UTF-8 all end in the
    // install advice.
    const Case cases[] = {
        {"variable with blanks around a file", "  " + from_variable.string() + "\n", true, CommandOutput{1, "", ""},
         from_variable.string()},
        {"blank variable, home program", "   ", true, CommandOutput{1, "", ""},
         (dir_.path() / ".local/bin/litert-lm").string()},
        {"missing file, which finds it", (dir_.path() / "nothing").string(), false, CommandOutput{0, which_line, ""},
         from_which.string()},
        {"a folder, which finds it", (dir_.path() / "a-folder").string(), false, CommandOutput{0, which_line, ""},
         from_which.string()},
        {"which finds nothing", std::nullopt, false, CommandOutput{1, "", ""}, kInstallAdvice},
        {"which names no file", std::nullopt, false, CommandOutput{0, "/no/such/litert-lm\n", ""}, kInstallAdvice},
        {"which output garbled", std::nullopt, false, CommandOutput{0, "\xff" + which_line, ""}, kInstallAdvice},
        {"which cannot run", std::nullopt, false, std::nullopt,
         "Could not locate LiteRT-LM: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing .local each time keeps a home program made by an earlier case from answering a
        // later one.
        fs::remove_all(dir_.path() / ".local");
        if (c.in_home) program(".local/bin/litert-lm");
        ScopedEnv variable("VOXTREL_LITERT_LM_BIN", c.variable ? c.variable->c_str() : nullptr);
        which_answers(c.which);
        auto found = runtime_binary();
        EXPECT_EQ(found ? found->string() : found.error(), c.result);
        auto available = ensure_runtime_available();
        // ensure_runtime_available must fail with the same text exactly when runtime_binary fails,
        // and succeed otherwise.
        EXPECT_EQ(available.ok() ? "" : available.error(), found ? "" : c.result);
    }
    // Whatever the case, the only command ever run is `which litert-lm`.
    for (const auto& argv : runner_->calls()) EXPECT_EQ(argv, (std::vector<std::string>{"which", "litert-lm"}));
}

}  // namespace
}  // namespace voxtrel::gemma_engine
