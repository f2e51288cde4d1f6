// The Linux opener with real child processes: scripts stand in for xdg-open.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/clock/fake_clock.h"
#include "platform/opener/opener.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

using namespace voxtrel;
using namespace std::chrono_literals;

namespace {

// Owner read, write and execute, so the opener can run the script directly.
std::string write_script(const voxtrel::testing::TempDir& dir, const std::string& name, const std::string& body) {
    auto path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(LinuxOpener, PassesTheTargetAsOneArgumentWithoutAShell) {
    voxtrel::testing::TempDir dir;
    auto out = dir.path() / "args";
    // Each argument is written in brackets on its own line, so one line shows one argument that
    // arrived whole.
    auto program = write_script(dir, "open", "for a in \"$@\"; do echo \"[$a]\"; done > " + out.string());
    auto opener = platform::make_linux_opener(program);
    opener->open_and_wait("https://example.com/?q=$(touch pwned);x");
    EXPECT_EQ(read(out), "[https://example.com/?q=$(touch pwned);x]\n");
    // The relative path is checked in the working directory; the script must have received the
    // command text as literal characters and run none of it.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(LinuxOpener, WaitsTwoSecondsAtMostAndDetachedDoesNotWait) {
    voxtrel::testing::TempDir dir;
    auto started = dir.path() / "started";
    // exec keeps the shell's pid, so the pid recorded is the sleeping process that is killed
    // later.
    auto program = write_script(dir, "slow", "echo $$ >> " + started.string() + "; exec sleep 30");
    auto opener = platform::make_linux_opener(program);
    // The fake clock is process-wide, so the opener's waiting shows as time advanced on it.
    auto clock = std::make_shared<platform::FakeClock>();
    platform::set_clock(clock);
    auto start = clock->steady_now();
    opener->open_and_wait("https://example.com");
    auto waited = clock->steady_now() - start;
    EXPECT_GE(waited, 2000ms);
    EXPECT_LE(waited, 2010ms);  // one poll past the limit at most

    start = clock->steady_now();
    ASSERT_TRUE(opener->open_detached("https://example.com").ok());
    // The detached call must not read the clock forward at all.
    EXPECT_EQ(clock->steady_now(), start);
    platform::set_clock(nullptr);

    // Both children still run: neither call waited for its end.
    std::vector<pid_t> children;
    // The detached child may not have written its pid yet, so the file is reread until both lines
    // are there.
    ASSERT_TRUE(voxtrel::testing::eventually([&] {
        children.clear();
        std::istringstream lines(read(started));
        for (pid_t pid; lines >> pid;) children.push_back(pid);
        return children.size() == 2;
    }));
    for (pid_t pid : children) {
        EXPECT_TRUE(voxtrel::testing::process_alive(pid)) << pid;
        ::kill(pid, SIGTERM);
    }
}

TEST(LinuxOpener, MissingProgramsAreIgnoredAndLogged) {
    voxtrel::testing::LogCapture log;
    // Neither program exists, so each call must fail quietly and leave only a log line.
    auto opener = platform::make_linux_opener("/nonexistent/xdg-open", "/nonexistent/settings");
    opener->open_and_wait("https://example.com");
    EXPECT_TRUE(log.contains("opener: cannot start /nonexistent/xdg-open"));
    EXPECT_FALSE(opener->open_settings_pane(platform::SettingsPane::microphone, true));
    EXPECT_TRUE(log.contains("opener: no settings program for the sound pane"));
}
