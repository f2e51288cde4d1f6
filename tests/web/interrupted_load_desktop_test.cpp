// A start after a run that ended inside a model's load, in the real app on the headless desktop:
// the user picks the generated whisper model; the next start, which loads it again on its own,
// is killed (SIGKILL) while the load runs; the two starts after it do not load it, show why in
// its row with "Use" offered, and keep answering; the user's "Use" loads it again. The page is
// driven by e2e_interrupted_load.js (behind the waits of e2e_support.js), told its phase through
// the script's first line.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "test_support/app_process.h"
#include "test_support/speech_models.h"
#include "test_support/temp_dir.h"

namespace voxtrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text after "FRONTEND: e2e-interrupted: <prefix>" on its line of the log.
std::string logged(const std::string& log, const std::string& prefix) {
    const std::string key = "FRONTEND: e2e-interrupted: " + prefix;
    const size_t at = log.find(key);
    if (at == std::string::npos) return "(missing) " + prefix;
    return log.substr(at + key.size(), log.find('\n', at) - at - key.size());
}

class Starts {
public:
    Starts() : bus_() { fs::create_directories(models()); }
    fs::path models() const { return dir_.path() / "data/models"; }
    const TempDir& dir() const { return dir_; }

    std::unique_ptr<AppProcess> start(const std::string& phase) {
        const fs::path script = dir_.path() / ("script-" + phase + ".js");
        std::ofstream(script) << "const PHASE = \"" << phase << "\";\n"
                              << read_file(std::string(VOXTREL_WEB_TEST_DIR) + "/e2e_support.js")
                              << read_file(std::string(VOXTREL_WEB_TEST_DIR) + "/e2e_interrupted_load.js");
        return std::make_unique<AppProcess>(std::vector<std::string>{VOXTREL_BINARY},
                                            app_test_env(dir_, bus_, script.string()));
    }
    bool bus_ok() const { return !bus_.address().empty(); }

private:
    TempDir dir_;
    PrivateBus bus_;
};

TEST(InterruptedLoadDesktop, StartsAfterADeathInsideALoadDoNotLoadTheModelAgain) {
    if (!desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    Starts starts;
    ASSERT_TRUE(starts.bus_ok());
    fs::copy_file(whisper_test_model(), starts.models() / "ggml-tiny.bin");
    const fs::path note = starts.models() / "loading_model.txt";

    {  // The user's choice, stored by the page and the backend.
        auto app = starts.start("choose");
        ASSERT_TRUE(app->wait_for_stderr("e2e-interrupted: done", 90s)) << app->stderr_text();
        const std::string log = app->stderr_text();
        EXPECT_EQ(logged(log, "chosen "), "markers=Active buttons=delete error=none stored=tiny/whisper") << log;
        kill(app->pid(), SIGTERM);
        EXPECT_EQ(app->wait_exit(20s), 0);
    }
    EXPECT_FALSE(fs::exists(note));  // a finished load leaves no note

    // The page restores the choice at start; the run ends inside that load. A load of the
    // generated model is short, so a start whose load finished before the kill landed is
    // followed by another one.
    int killed_inside = 0;
    for (int attempt = 0; attempt < 6 && !killed_inside; ++attempt) {
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, starts.models().c_str(), IN_MOVED_TO | IN_CREATE), 0);
        auto app = starts.start("quiet");
        bool seen = false;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            pollfd p{watch, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len && std::string(event->name) == "loading_model.txt") seen = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (seen) kill(app->pid(), SIGKILL);
        ::close(watch);
        ASSERT_TRUE(seen) << app->stderr_text();
        ASSERT_EQ(app->wait_exit(20s), 128 + SIGKILL);
        if (fs::exists(note)) killed_inside = attempt + 1;
    }
    ASSERT_TRUE(killed_inside) << "no kill landed inside a load";
    std::cout << "the kill landed inside the load at start " << killed_inside << "\n";
    EXPECT_EQ(read_file(note), "tiny");

    // Two starts: each reaches its page, refuses the model once, shows why, and keeps answering.
    for (const std::string phase : {"after", "after-use"}) {
        SCOPED_TRACE(phase);
        auto app = starts.start(phase);
        ASSERT_TRUE(app->wait_for_stderr("e2e-interrupted: shot " + phase, 90s)) << app->stderr_text();
        const std::string shot = screenshot_path("web-interrupted-load-" + phase + ".png");
        EXPECT_EQ(std::system(("import -window \"$(xdotool search --onlyvisible --name '^Voxtrel$' | head -n1)\" '" +
                               shot + "'")
                                  .c_str()),
                  0);
        ASSERT_TRUE(app->wait_for_stderr("e2e-interrupted: done", 60s)) << app->stderr_text();
        const std::string log = app->stderr_text();
        EXPECT_EQ(log.find("e2e-interrupted: error"), std::string::npos) << log;
        EXPECT_NE(log.find("model_manager: the last run ended while loading tiny"), std::string::npos) << log;
        EXPECT_NE(log.find("model_manager: not loading tiny: the last run ended while loading it"),
                  std::string::npos)
            << log;
        EXPECT_EQ(logged(log, "row "),
                  "markers=Selected buttons=use,delete error=Whisper Very Small was not loaded: Voxtrel ended while "
                  "loading it last time. Choose Use to try it again.");
        if (phase == "after") {
            EXPECT_EQ(log.find("model_manager: selected model: tiny"), std::string::npos) << log;
            EXPECT_EQ(read_file(note), "tiny");  // kept for the next start
        } else {
            EXPECT_EQ(logged(log, "used "), "markers=Active buttons=delete error=none");
            EXPECT_NE(log.find("model_manager: selected model: tiny (ggml-tiny.bin)"), std::string::npos) << log;
            EXPECT_FALSE(fs::exists(note));
        }
        kill(app->pid(), SIGTERM);
        EXPECT_EQ(app->wait_exit(20s), 0);
    }
}

}  // namespace
}  // namespace voxtrel::testing
