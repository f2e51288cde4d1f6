// The Linux opener with real child processes: scripts stand in for xdg-open.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/opener/opener.h"
#include "test_support/temp_dir.h"

using namespace voxtrel;
using namespace std::chrono_literals;

namespace {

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
    auto program = write_script(dir, "open", "for a in \"$@\"; do echo \"[$a]\"; done > " + out.string());
    auto opener = platform::make_linux_opener(program);
    opener->open_and_wait("https://example.com/?q=$(touch pwned);x");
    EXPECT_EQ(read(out), "[https://example.com/?q=$(touch pwned);x]\n");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(LinuxOpener, WaitsAboutTwoSecondsAtMostAndDetachedDoesNotWait) {
    voxtrel::testing::TempDir dir;
    auto done = dir.path() / "done";
    auto program = write_script(dir, "slow", "sleep 4; touch " + done.string());
    auto opener = platform::make_linux_opener(program);
    auto start = std::chrono::steady_clock::now();
    opener->open_and_wait("https://example.com");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 3500ms);
    EXPECT_FALSE(std::filesystem::exists(done));

    start = std::chrono::steady_clock::now();
    (void)opener->open_detached("https://example.com");  // only how long it takes matters here
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST(LinuxOpener, MissingProgramsAreIgnoredAndLogged) {
    voxtrel::testing::LogCapture log;
    auto opener = platform::make_linux_opener("/nonexistent/xdg-open", "/nonexistent/settings");
    opener->open_and_wait("https://example.com");
    EXPECT_TRUE(log.contains("opener: cannot start /nonexistent/xdg-open"));
    EXPECT_FALSE(opener->open_settings_pane(platform::SettingsPane::microphone, true));
    EXPECT_TRUE(log.contains("opener: no settings program for the sound pane"));
}
