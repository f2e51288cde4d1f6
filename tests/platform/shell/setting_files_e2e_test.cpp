// The real binary under the headless desktop with damaged setting files in its data folder: a
// FIFO in place of the microphone choice does not stop start-up, and a link from the active
// model's file to a file elsewhere is replaced, not written through, when the page asks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "test_support/app_process.h"
#include "test_support/temp_dir.h"

namespace voxtrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::map<std::string, std::string> app_env(const TempDir& dir, const PrivateBus& bus) {
    return app_test_env(dir, bus, std::string(VOXTREL_SHELL_TEST_DIR) + "/e2e_setting_files.js");
}

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The session ends the app: it still answers signals, so nothing is stuck on the main thread.
void expect_clean_exit(AppProcess& app) {
    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(20s), 0) << app.stderr_text();
}

TEST(SettingFilesEndToEnd, FifoInPlaceOfTheMicrophoneChoiceDoesNotStopStartUp) {
    if (!desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    const fs::path models = dir.path() / "data" / "models";
    fs::create_directories(models);
    const fs::path fifo = models / "selected_microphone.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    AppProcess app({VOXTREL_BINARY}, app_env(dir, bus));
    // The tray is set up after the start line, and reads the choice to label its menu.
    ASSERT_TRUE(app.wait_for_stderr("tray: menu bar item created", 60s)) << app.stderr_text();
    ASSERT_TRUE(app.wait_for_stderr("e2e: done", 60s)) << app.stderr_text();
    auto out = app.stdout_lines();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rfind("Voxtrel: Accessibility ", 0), 0u) << out[0];
    const std::string log = app.stderr_text();
    EXPECT_NE(log.find("FRONTEND: e2e: settings get_selected_microphone=null get_active_model=\"stt-whisperkit\" "
                       "get_active_formatting_model=\"fmt-apple\" get_mute_system_audio_during_recording=false"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("audio_stream: setting file \"" + fifo.string() + "\" counts as absent: a FIFO, not a regular file"),
        std::string::npos)
        << log;
    EXPECT_FALSE(app.wait_exit(300ms));  // still running
    expect_clean_exit(app);
}

TEST(SettingFilesEndToEnd, ActiveModelLinkedOutsideIsReplacedNotWrittenThrough) {
    if (!desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    const fs::path models = dir.path() / "data" / "models";
    fs::create_directories(models);
    // A model that is not downloaded: the first get_active_model corrects the file.
    const fs::path outside = dir.path() / "outside.txt";
    const std::string outside_bytes = "base\nthe user's own file\n";
    std::ofstream(outside, std::ios::binary) << outside_bytes;
    const fs::path link = models / "active_model.txt";
    fs::create_symlink(outside, link);

    AppProcess app({VOXTREL_BINARY}, app_env(dir, bus));
    ASSERT_TRUE(app.wait_for_stderr("e2e: done", 60s)) << app.stderr_text();
    const std::string log = app.stderr_text();
    EXPECT_NE(log.find("e2e: settings get_selected_microphone=null get_active_model=\"stt-whisperkit\""),
              std::string::npos)
        << log;
    EXPECT_EQ(bytes_of(outside), outside_bytes);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
    EXPECT_EQ(bytes_of(link), "stt-whisperkit");
    expect_clean_exit(app);
}

}  // namespace
}  // namespace voxtrel::testing
