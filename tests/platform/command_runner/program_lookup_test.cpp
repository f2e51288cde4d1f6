// Finding a helper program as an ordinary user finds it: a copy the user may not run is passed
// over, with a log line naming it, for the next one that serves. The real `which` looks on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/command_runner/program_lookup.h"
#include "test_support/run_in_child.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;

namespace voxtrel::platform {
namespace {

using voxtrel::testing::ScopedEnv;

fs::path program_at(const fs::path& path, mode_t mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
}

TEST(ProgramLookup, PassesOverACopyTheUserMayNotRun) {
    voxtrel::testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the looking user reaches inside
    // Made by the one who runs the suite: under root, root's own 0700 build, which the user
    // nobody cannot run; under an ordinary user, a copy of theirs without execute rights.
    const fs::path blocked = program_at(dir.path() / "blocked" / "llama-server", ::geteuid() == 0 ? 0700 : 0600);
    const fs::path working = program_at(dir.path() / "bin" / "llama-server", 0755);
    const std::string passed_over =
        "command_runner: passed over \"" + blocked.string() + "\" for llama-server: not executable by this user";
    const std::string blocked_dir = blocked.parent_path().string(), bin_dir = working.parent_path().string();
    struct Case {
        const char* name;
        const char* variable;  // VOXTREL_TEST_PROGRAM
        std::vector<fs::path> fixed;
        std::string path;      // PATH
        std::string expected;  // the program found, or "" for none
        bool logged;           // the blocked copy was named in the log
    };
    const Case cases[] = {
        {"the variable names it", blocked.c_str(), {}, bin_dir + ":/usr/bin:/bin", working.string(), true},
        {"a fixed place holds it", nullptr, {blocked, working}, "/usr/bin:/bin", working.string(), true},
        {"a fixed place ahead of PATH", nullptr, {blocked}, bin_dir + ":/usr/bin:/bin", working.string(), true},
        {"ahead on PATH", nullptr, {}, blocked_dir + ":" + bin_dir + ":/usr/bin:/bin", working.string(), false},
        {"the only copy", blocked.c_str(), {blocked}, blocked_dir + ":/usr/bin:/bin", "", true},
    };
    auto look_up = [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ScopedEnv variable("VOXTREL_TEST_PROGRAM", c.variable);
            ScopedEnv path("PATH", c.path.c_str());
            voxtrel::testing::LogCapture log;
            const ProgramLookup found = find_program("VOXTREL_TEST_PROGRAM", c.fixed, "llama-server");
            EXPECT_EQ(found.path.value_or(fs::path()).string(), c.expected);
            EXPECT_EQ(found.which_error, std::nullopt);
            EXPECT_EQ(log.contains(passed_over), c.logged) << log.text();
        }
    };
    EXPECT_EQ(voxtrel::testing::run_as_nobody(look_up), "passed");
}

}  // namespace
}  // namespace voxtrel::platform
