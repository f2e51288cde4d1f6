// The settings page's engine, permissions and about tabs in the real app's WebKitGTK window on the
// headless desktop, driven by clicks (e2e_engine_tab.js): the three accesses granted, a model
// downloaded from a loopback server with its progress bar moving, the generated whisper model
// selected, the engine tab in English and French, the version; and, without a sound server, the
// microphone row asking for access without counting as pending. Screenshots of the app's window
// go where testing::screenshot_path says.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "test_support/app_process.h"
#include "test_support/loopback_server.h"
#include "test_support/speech_models.h"
#include "test_support/temp_dir.h"

namespace voxtrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// "tiny-q5" in the catalogue: the body must be more than half of it to be taken as the model.
constexpr uint64_t kTinyQ5CatalogueBytes = 32152673;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The app's environment with the page script `script`, behind the waits of e2e_support.js.
std::map<std::string, std::string> app_env(const TempDir& dir, const PrivateBus& bus, const std::string& script) {
    const fs::path composed = dir.path() / script;
    std::ofstream(composed) << read_file(std::string(VOXTREL_WEB_TEST_DIR) + "/e2e_support.js")
                            << read_file(std::string(VOXTREL_WEB_TEST_DIR) + "/" + script);
    return app_test_env(dir, bus, composed.string());
}

// The text after "FRONTEND: <tag> <prefix>" on its line of the app's log.
std::string logged(const std::string& log, const std::string& tag, const std::string& prefix) {
    const std::string key = "FRONTEND: " + tag + " " + prefix;
    const size_t at = log.find(key);
    if (at == std::string::npos) return "(missing) " + prefix;
    return log.substr(at + key.size(), log.find('\n', at) - at - key.size());
}

// Waits for each "shot <name>" the page announces and captures the app's main window.
void take_shots(AppProcess& app, const std::string& tag, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        ASSERT_TRUE(app.wait_for_stderr(tag + " shot " + name, 90s)) << app.stderr_text();
        const std::string shot = screenshot_path("web-settings-" + name + ".png");
        const std::string command =
            "import -window \"$(xdotool search --onlyvisible --name '^Voxtrel$' | head -n1)\" '" + shot + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << name;
        EXPECT_TRUE(fs::exists(shot)) << shot;
    }
}

TEST(WebEngineTabDesktop, AccessesDownloadSelectionFrenchAndVersion) {
    if (!desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    NoProxy no_proxy;
    LoopbackServer server;
    ASSERT_TRUE(server.running());
    // Slow enough for the bar to be seen at several widths and for a screenshot half-way.
    const uint64_t body = kTinyQ5CatalogueBytes / 2 + 1024 * 1024;
    server.route("/w/resolve/main/ggml-tiny-q5_1.bin",
                 Json{{"size", body}, {"chunk", 256 * 1024}, {"piece_delay_ms", 120}});
    TempDir dir;
    fs::create_directories(dir.path() / "data/models");
    fs::copy_file(whisper_test_model(), dir.path() / "data/models/ggml-tiny.bin");

    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    auto env = app_env(dir, bus, "e2e_engine_tab.js");
    env["VOXTREL_WHISPER_BASE_URL"] = server.http_url("/w");
    AppProcess app({VOXTREL_BINARY}, env);
    take_shots(app, "e2e-engine:",
               {"permissions-en", "engine-en-apple", "engine-en-download", "engine-en-selected", "engine-fr"});
    ASSERT_TRUE(app.wait_for_stderr("e2e-engine: done", 60s)) << app.stderr_text();
    const std::string log = app.stderr_text();
    auto line = [&](const std::string& prefix) { return logged(log, "e2e-engine:", prefix); };
    EXPECT_EQ(log.find("e2e-engine: error"), std::string::npos) << log;

    // The X server offers XInput2 and XTest, PulseAudio answers, PocketSphinx's model is there.
    EXPECT_EQ(line("permissions "), "accessibility:granted microphone:granted speech:granted pendingAlert=false");
    EXPECT_EQ(line("apple card "), "badge=Linux Built-in status=On-device speech recognition via PocketSphinx. Ready.");

    EXPECT_EQ(line("before download "), "tiny-q5 buttons=download tiny buttons=use,delete");
    // Half-way the row shows its percentage and the other rows wait.
    EXPECT_TRUE(std::regex_match(line("mid-download "), std::regex(R"(percent=\d+% base=download\(disabled\))")))
        << line("mid-download ");
    // The bar went through several widths, each a whole percentage, rising.
    const std::string widths = line("download widths=");
    std::cout << "progress bar widths seen: " << widths << "\n";
    std::vector<int> percents;
    const std::regex width(R"((\d+)%)");
    for (std::sregex_iterator it(widths.begin(), widths.end(), width), end; it != end; ++it)
        percents.push_back(std::stoi((*it)[1]));
    EXPECT_GE(percents.size(), 4u) << widths;
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << widths;
    EXPECT_LT(percents.empty() ? 100 : percents.front(), 50) << widths;
    EXPECT_NE(widths.find(" error=none"), std::string::npos) << widths;
    EXPECT_EQ(line("after download "), "tiny-q5 buttons=use,delete");
    EXPECT_EQ(fs::file_size(dir.path() / "data/models/ggml-tiny-q5_1.bin"), body);
    EXPECT_EQ(server.requests().size(), 1u);

    // The generated model is loaded by whisper and recorded as the active one.
    EXPECT_EQ(line("selected "), "tiny markers=Active buttons=delete stored=tiny/whisper");
    EXPECT_NE(log.find("model_manager: selected model: tiny (ggml-tiny.bin)"), std::string::npos) << log;
    EXPECT_EQ(read_file(dir.path() / "data/models/active_model.txt").substr(0, 4), "tiny");

    EXPECT_EQ(line("fr "),
              "lang=fr tab=IA et moteur vocal mode=Reconnaissance système (par défaut)|Mode avancé heading=Modèles de "
              "parole en texte markers=Actif recogniser=Intégré à Linux");
    EXPECT_EQ(line("about "), "Version 0.1.0");

    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(20s), 0);
}

TEST(WebEngineTabDesktop, WithoutSoundServerTheMicrophoneAsksButIsNotPending) {
    if (!desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    auto env = app_env(dir, bus, "e2e_no_sound_server.js");
    env["PULSE_SERVER"] = "unix:" + dir.str() + "/no-sound-server";
    AppProcess app({VOXTREL_BINARY}, env);
    take_shots(app, "e2e-nosound:", {"permissions-no-sound-server"});
    ASSERT_TRUE(app.wait_for_stderr("e2e-nosound: done", 60s)) << app.stderr_text();
    const std::string log = app.stderr_text();
    auto line = [&](const std::string& prefix) { return logged(log, "e2e-nosound:", prefix); };
    EXPECT_EQ(log.find("e2e-nosound: error"), std::string::npos) << log;
    EXPECT_EQ(line("microphone "), "state=pending marker=Required button=Grant");
    EXPECT_EQ(line("pending "), "alert=false badge=false");
    EXPECT_NE(log.find("check_mic_permission: sound server not reachable"), std::string::npos) << log;

    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(20s), 0);
}

}  // namespace
}  // namespace voxtrel::testing
