// The real binary under the headless desktop, run as an ordinary user with the usual file-creation
// mask (022), on a data folder an earlier version left open: a start, a dictation the page keeps,
// a setting and a model download from a local server. Afterwards no other user can read or list
// anything the app keeps, and what the user keeps in the folder they named is as it was. Under root
// the app runs as nobody, from a copy of the build's binary and what it needs, since the checkout
// may lie where nobody cannot go.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model_manager/archive_fixture.h"
#include "test_support/app_process.h"
#include "test_support/loopback_server.h"
#include "test_support/run_in_child.h"
#include "test_support/source_tree.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace voxtrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr mode_t kOthers = 077;  // the rights of group and others

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

void left_open(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// Every entry below `root` that another user could read (a file) or list (a folder): all folders
// on the way down let them through, and the entry itself lets them read. Links are not followed.
std::vector<std::string> readable_by_others(const fs::path& root) {
    std::vector<std::string> found;
    std::vector<fs::path> open_folders{root};
    while (!open_folders.empty()) {
        const fs::path folder = open_folders.back();
        open_folders.pop_back();
        for (const auto& entry : fs::directory_iterator(folder)) {
            const mode_t mode = mode_of(entry.path());
            if (S_ISLNK(mode)) continue;
            if (mode & (S_IRGRP | S_IROTH)) found.push_back(entry.path().lexically_relative(root).string());
            if (S_ISDIR(mode) && (mode & (S_IXGRP | S_IXOTH))) open_folders.push_back(entry.path());
        }
    }
    return found;
}

// Whether any file below `root` holds `word`, as UTF-8 or as the UTF-16 that WebKit's storage keeps.
bool some_file_holds(const fs::path& root, const std::string& word) {
    std::string wide;
    for (char c : word) wide += std::string{c, '\0'};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        if (bytes.find(word) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
    }
    return false;
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The app as the suite runs it, where the user nobody can run it from: the checkout and the build
// may lie in a folder that nobody cannot enter (root's home, a mktemp -d). The copy finds its
// libraries in lib/ beside it ($ORIGIN/lib), its helper programs and tray icon beside it.
struct AppCopy {
    fs::path folder, binary, script;
    AppCopy() {
        std::string made = "/tmp/voxtrel-e2e-app-XXXXXX";  // /tmp: every user may pass through it
        if (!::mkdtemp(made.data())) return;
        folder = made;
        ::chmod(folder.c_str(), 0755);
        const fs::path build = fs::path(VOXTREL_BINARY).parent_path().parent_path();
        auto copy = [](const fs::path& from, const fs::path& to, fs::perms perms) {
            fs::create_directories(to.parent_path());
            fs::permissions(to.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
            fs::permissions(to, perms);
        };
        const auto runs = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
        const auto reads = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
        binary = folder / "voxtrel";
        copy(VOXTREL_BINARY, binary, runs);
        for (const char* list : {"runtime-libraries.txt", "helper-programs.txt"}) {
            std::istringstream lines(file_text(build / list));
            for (std::string line; std::getline(lines, line);)
                if (!line.empty())
                    copy(line, (std::string(list) == "runtime-libraries.txt" ? folder / "lib" : folder) /
                                   fs::path(line).filename(), runs);
        }
        copy(source_tree() / "icons" / "tray_icon.png", folder / "icons" / "tray_icon.png", reads);
        script = folder / "e2e_private_data.js";
        copy(std::string(VOXTREL_SHELL_TEST_DIR) + "/e2e_private_data.js", script, reads);
    }
    ~AppCopy() {
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
    }
};

TEST(PrivateDataEndToEnd, NothingTheAppKeepsIsOpenToOtherUsers) {
    if (!desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    // The model server is the test's own; the app runs as the user nobody (the user who runs the
    // suite, when that is not root).
    NoProxy no_proxy;
    LoopbackServer server;
    ASSERT_TRUE(server.running());
    TempDir served;
    const fs::path archive = served.path() / "moonshine.tar.bz2";
    // Random bytes do not compress: the archive is as large as a real download, so its size passes.
    ASSERT_TRUE(model_manager::test::make_archive(
        archive,
        {{"entries", model_manager::test::moonshine_entries(model_manager::test::MOONSHINE_FOLDER, 10'800'000)},
         {"level", 1}}));
    server.route("/s/releases/download/asr-models/sherpa-onnx-moonshine-tiny-en-int8.tar.bz2",
                 {{"file", archive.string()}});
    const std::string sherpa_base = server.http_url("/s");
    // Under root the app runs as nobody: from a copy it can reach, and with a copy of the test
    // desktop's cookie (XAUTHORITY is the suite's user's alone).
    std::optional<AppCopy> app_copy;
    if (::geteuid() == 0) app_copy.emplace();
    if (app_copy) ASSERT_TRUE(fs::exists(app_copy->script)) << "the app could not be copied for nobody";
    const std::string binary = app_copy ? app_copy->binary.string() : std::string(VOXTREL_BINARY);
    const std::string script =
        app_copy ? app_copy->script.string() : std::string(VOXTREL_SHELL_TEST_DIR) + "/e2e_private_data.js";
    const char* xauthority = std::getenv("XAUTHORITY");
    const std::string cookie = xauthority ? file_text(xauthority) : std::string();

    auto a_session = [&] {
        ::umask(022);
        TempDir dir;
        left_open(dir.path(), 0755);
        // The folder the user named, with a file of their own; the models folder and a
        // setting as an earlier version made them.
        const fs::path data = dir.path() / "data", models = data / "models";
        fs::create_directories(models);
        std::ofstream(data / "notes.txt") << "the user's own";
        std::ofstream(models / "active_formatting_model.txt") << "fmt-apple";
        for (const auto& folder : {data, models}) left_open(folder, 0755);
        for (const auto& file : {data / "notes.txt", models / "active_formatting_model.txt"}) left_open(file, 0644);
        for (const char* own : {"home", "runtime"}) fs::create_directory(dir.path() / own);

        PrivateBus bus;
        ASSERT_FALSE(bus.address().empty());
        auto env = app_test_env(dir, bus, script);
        if (!cookie.empty()) {
            const fs::path own_cookie = dir.path() / "xauthority";
            std::ofstream(own_cookie, std::ios::binary) << cookie;
            ::chmod(own_cookie.c_str(), 0600);
            env["XAUTHORITY"] = own_cookie.string();
        }
        env["HOME"] = dir.str() + "/home";
        env["XDG_RUNTIME_DIR"] = dir.str() + "/runtime";
        env["PULSE_RUNTIME_PATH"] = dir.str() + "/runtime/pulse";  // or the sound client makes one in /tmp
        env["VOXTREL_SHERPA_BASE_URL"] = sherpa_base;
        AppProcess app({binary}, env);
        ASSERT_TRUE(app.wait_for_stderr("e2e: done", 180s)) << app.stderr_text();
        const std::string log = app.stderr_text();
        for (const char* step : {"e2e: dictation stored", "e2e: setting stored", "e2e: download finished"})
            EXPECT_NE(log.find(step), std::string::npos) << step << "\n" << log;
        // WebKit writes the page's storage on its own schedule: the transcript is on disk
        // before anything is looked at.
        EXPECT_TRUE(eventually([&] { return some_file_holds(data / "webview", "zebracorn"); }))
            << "the dictation never reached the page's storage";
        kill(app.pid(), SIGTERM);
        EXPECT_EQ(app.wait_exit(30s), 0) << app.stderr_text();

        EXPECT_TRUE(fs::is_regular_file(models / "selected_microphone.txt"));
        EXPECT_TRUE(fs::is_directory(models / model_manager::test::MOONSHINE_FOLDER));
        EXPECT_EQ(readable_by_others(data), std::vector<std::string>{"notes.txt"});
        // The app's own files carry no rights of others at all, however deep.
        for (const auto& entry : fs::recursive_directory_iterator(models))
            EXPECT_EQ(mode_of(entry.path()) & kOthers, 0u) << entry.path();
        for (const auto& folder : {models, data / "webview"}) EXPECT_EQ(mode_of(folder) & 07777, 0700u) << folder;
        EXPECT_EQ(mode_of(data) & 07777, 0755u);  // the folder the user named is theirs
        EXPECT_EQ(mode_of(data / "notes.txt") & 07777, 0644u);
    };
    EXPECT_EQ(run_as_nobody(a_session), "passed");
}

}  // namespace
}  // namespace voxtrel::testing
