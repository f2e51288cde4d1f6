// Every way the app starts a program gives it the user's environment, as it was when the app
// took it: a variable set for the web processes (which WebKit starts from our own environment),
// one set or changed afterwards, and the launch's start-up token reach none of them. Real
// programs report what they got. The variables set here stay for the rest of this process, which is why
// these tests have a binary of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "platform/child_process/child_process.h"
#include "platform/command_runner/command_runner.h"
#include "platform/opener/opener.h"
#include "support/environment.h"
#include "test_support/run_in_child.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace voxtrel::support {
namespace {

namespace fs = std::filesystem;
using voxtrel::testing::ScopedEnv;
using voxtrel::testing::TempDir;

std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UserEnvironment, ChildrenGetTheEnvironmentAsTakenAtStart) {
    ScopedEnv users_own("VOXTREL_TEST_USERS_OWN", "4");
    ScopedEnv changed_later("VOXTREL_TEST_CHANGED_LATER", "users");
    ScopedEnv startup_id("DESKTOP_STARTUP_ID", "voxtrel-launch_TIME1");
    ScopedEnv unusable_bus("VOXTREL_TEST_REPLACED", "unix:path=/nonexistent/bus");
    take_user_environment();
    take_user_environment();                               // a second call keeps the first one's
    set_for_web_processes("VOXTREL_TEST_USERS_OWN", "0");  // the user's value wins
    set_for_web_processes("VOXTREL_TEST_WEB_ONLY", "0");
    // What the web processes inherit: our own environment.
    ASSERT_NE(std::getenv("VOXTREL_TEST_WEB_ONLY"), nullptr);
    EXPECT_STREQ(std::getenv("VOXTREL_TEST_WEB_ONLY"), "0");
    EXPECT_STREQ(std::getenv("VOXTREL_TEST_USERS_OWN"), "4");
    // A value of the user's the start found unusable is replaced here and for the web processes.
    replace_for_web_processes("VOXTREL_TEST_REPLACED", "");
    EXPECT_STREQ(std::getenv("VOXTREL_TEST_REPLACED"), "");
    // What the app or a library sets once running is not the user's.
    ScopedEnv later("VOXTREL_TEST_SET_LATER", "yes");
    ScopedEnv changed("VOXTREL_TEST_CHANGED_LATER", "ours");

    TempDir dir;
    const std::string env_file = (dir.path() / "env").string();
    const std::string script = (dir.path() / "print-env").string();
    std::ofstream(script) << "#!/bin/sh\nenv > '" << env_file << ".tmp' && mv '" << env_file << ".tmp' '" << env_file
                          << "'\n";
    fs::permissions(script, fs::perms::owner_all);

    struct Case {
        const char* name;
        std::function<std::string()> environment;  // what the started program saw, one per line
    };
    const Case cases[] = {
        {"command runner",
         [] {
             auto out = platform::make_posix_command_runner()->run({"env"});
             return out ? out->stdout_text : "error: " + out.error();
         }},
        {"command runner in the C locale",
         [] {
             auto out = platform::make_posix_command_runner()->run({"env"}, platform::ProgramLocale::c);
             return out ? out->stdout_text : "error: " + out.error();
         }},
        {"child process",
         [&] {
             fs::remove(env_file);
             auto child = platform::make_linux_child_processes()->start({script, {}, {}});
             if (!child) return "error: " + child.error();
             voxtrel::testing::eventually([&] { return fs::exists(env_file); });
             (*child)->stop();
             return read_all(env_file);
         }},
        {"opener",
         [&] {
             fs::remove(env_file);
             platform::make_linux_opener(script)->open_and_wait("https://example.com/");
             voxtrel::testing::eventually([&] { return fs::exists(env_file); });
             return read_all(env_file);
         }},
    };
    auto every_child = [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::set<std::string> seen = lines_of(c.environment());
            EXPECT_TRUE(seen.contains("VOXTREL_TEST_USERS_OWN=4")) << ::testing::PrintToString(seen);
            EXPECT_TRUE(seen.contains("VOXTREL_TEST_CHANGED_LATER=users")) << ::testing::PrintToString(seen);
            EXPECT_TRUE(seen.contains("VOXTREL_TEST_REPLACED=unix:path=/nonexistent/bus"))
                << ::testing::PrintToString(seen);
            for (const std::string& line : seen) {
                EXPECT_FALSE(line.starts_with("VOXTREL_TEST_WEB_ONLY=")) << line;
                EXPECT_FALSE(line.starts_with("VOXTREL_TEST_SET_LATER=")) << line;
                EXPECT_FALSE(line.starts_with("DESKTOP_STARTUP_ID=")) << line;
            }
        }
    };
    // Under root, as the user nobody alone: a copy forked after the child layers ran here waits
    // for ever on a lock that a thread of this process held at the fork.
    if (::geteuid() != 0) return every_child();
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    fs::permissions(script, fs::perms(0755));
    EXPECT_EQ(voxtrel::testing::run_as_nobody(every_child), "passed");
}

}  // namespace
}  // namespace voxtrel::support
