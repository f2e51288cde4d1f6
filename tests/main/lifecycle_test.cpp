// Start-up and shutdown against the scriptable shell: the setup hook's steps and lines in
// order, the diagnostics by environment variable, close = hide for "main", the exit calls'
// order; plus the configuration values and what the shell serves the page with.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/app.h"
#include "apple_speech/apple_speech.h"
#include "main/config.h"
#include "platform/shell/fake_shell.h"
#include "platform/shell/gtk_assets.h"
#include "platform/shell/gtk_shell.h"
#include "test_support/temp_dir.h"

namespace voxtrel::main {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;

// Records every hook call by name; the probe answers from `probe_result`.
struct Recorder {
    std::mutex mutex;  // the two unloads run on threads of their own
    std::vector<std::string> calls;
    // With it set, each unload waits (a while at most) until the other one has begun.
    std::atomic<int>* unloads_begun = nullptr;
    // Stays true only if every unload saw both unloads begun before its ten seconds ran out; run
    // one after the other, the first would time out with a count of 1.
    bool met_the_other = true;
    bool trusted = true;
    bool mic_granted = true;
    bool mic_throws = false;
    // The 52800 here is the frame count expected in the probe's log line.
    support::Result<uint64_t> probe_result = uint64_t{52800};

    // Each hook appends its name to `calls`. The probe also records its duration in milliseconds,
    // as in "probe(1200)". The speech status is fixed at 3, which is named "authorized", and
    // availability is fixed at false, so the diagnostics lines are predictable.
    LifecycleHooks hooks() {
        LifecycleHooks h;
        h.check_accessibility = [this](bool prompt) {
            calls.push_back(prompt ? "check_accessibility(prompt)" : "check_accessibility");
            return trusted;
        };
        h.request_mic_permission = [this] {
            calls.push_back("request_mic_permission");
            // With `mic_throws` set, the request throws instead of answering, and the test expects
            // setup to log "returned false" and carry on.
            if (mic_throws) throw std::runtime_error("job failed");
            return mic_granted;
        };
        h.probe_microphone = [this](std::chrono::milliseconds d) {
            calls.push_back("probe(" + std::to_string(d.count()) + ")");
            return probe_result;
        };
        h.speech_authorization_status = [this] {
            calls.push_back("speech_status");
            return 3;
        };
        h.speech_available = [this](std::string_view lang) {
            calls.push_back("speech_available(" + std::string(lang) + ")");
            return false;
        };
        h.start_fn_key_monitor = [this](platform::Shell* app) {
            // Records "null app" when no shell is passed, so the expected call lists also prove
            // that the shell reached the monitor.
            calls.push_back(app ? "start_fn_key_monitor" : "null app");
        };
        h.setup_tray = [this](platform::Shell*) { calls.push_back("setup_tray"); };
        h.restore_system_audio = [this] { calls.push_back("restore_system_audio"); };
        h.unload_gemma = [this] { unload("unload_gemma"); };
        h.unload_formatter = [this] { unload("unload_formatter"); };
        return h;
    }

    // Bumps the shared counter, then polls every millisecond until both unloads have begun or ten
    // seconds pass. `calls` and `met_the_other` are only touched under the mutex because the two
    // unloads run at the same time.
    void unload(const char* name) {
        if (unloads_begun) {
            ++*unloads_begun;
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (unloads_begun->load() < 2 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard<std::mutex> l(mutex);
            met_the_other = met_the_other && unloads_begun->load() == 2;
        }
        std::lock_guard<std::mutex> l(mutex);
        calls.push_back(name);
    }
};

// The system audio first, then both runtimes, in either order.
void expect_exit_calls(std::vector<std::string> calls) {
    // There must be exactly three calls with the audio restore first. The two unloads are sorted
    // so either order passes; for example {restore, unload_gemma, unload_formatter} sorts to the
    // expected list.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "restore_system_audio");
    std::sort(calls.begin() + 1, calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"restore_system_audio", "unload_formatter", "unload_gemma"}));
}

std::string read_all(std::FILE* f) {
    // Setup left the file position at the end of what it wrote, so it is rewound before reading.
    // It is then read in 256-byte chunks until `fread` returns 0.
    std::rewind(f);
    std::string text;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
    return text;
}

struct SetupRun {
    std::string out;
    std::string log;
};

// The capture is live only while `setup_hook` runs, so `log` holds just its log lines, and `out`
// holds what it wrote to the temporary file.
SetupRun run_setup(platform::FakeShell& shell, Recorder& rec) {
    LogCapture capture;
    std::FILE* out = std::tmpfile();
    setup_hook(&shell, rec.hooks(), out);
    SetupRun run{read_all(out), capture.text()};
    std::fclose(out);
    return run;
}

// `at(0)` throws if the configuration has no windows.
platform::WindowOptions main_window() { return build_app_config().windows.at(0); }

TEST(SetupHook, WithoutDiagnosticsWritesOnlyTheTrustLineAndStartsMonitorAndTray) {
    // Both diagnostics variables are unset, so setup runs none of the optional steps.
    ScopedEnv a("VOXTREL_REQUEST_MIC_ON_START", nullptr), b("VOXTREL_PROBE_MIC_ON_START", nullptr);
    for (bool trusted : {true, false}) {
        platform::FakeShell shell;
        ASSERT_TRUE(shell.create_window(main_window()));
        Recorder rec;
        rec.trusted = trusted;
        auto run = run_setup(shell, rec);
        EXPECT_EQ(run.out,
                  trusted ? "Voxtrel: Accessibility access granted\n" : "Voxtrel: Accessibility not yet granted\n");
        EXPECT_EQ(run.log, "");
        // The trust check runs without prompting, and the monitor starts before the tray.
        EXPECT_EQ(rec.calls, (std::vector<std::string>{"check_accessibility", "start_fn_key_monitor", "setup_tray"}));
    }
}

TEST(SetupHook, DiagnosticsRunByVariableInOrderBeforeTheMonitor) {
    struct Case {
        const char* request;  // null: unset
        const char* probe;
        std::vector<std::string> calls;
        std::vector<std::string> lines;
    };
    const std::string req = "one-shot startup microphone request returned true";
    const std::string probe = "one-shot startup microphone probe captured 52800 frames";
    const std::string status = "one-shot startup Apple Speech authorization status=authorized";
    const std::string avail = "one-shot startup Apple Speech available(en)=false";
    // The request variable adds the request and then a probe. The probe variable adds the speech
    // status, availability for "en" and a probe. With both set, the request block comes first.
    // Every probe lasts 1200 ms.
    const std::vector<Case> cases = {
        {"1",
         nullptr,
         {"check_accessibility", "request_mic_permission", "probe(1200)", "start_fn_key_monitor", "setup_tray"},
         {req, probe}},
        // An empty value counts as set.
        {nullptr,
         "",
         {"check_accessibility", "speech_status", "speech_available(en)", "probe(1200)", "start_fn_key_monitor",
          "setup_tray"},
         {status, avail, probe}},
        {"",
         "1",
         {"check_accessibility", "request_mic_permission", "probe(1200)", "speech_status", "speech_available(en)",
          "probe(1200)", "start_fn_key_monitor", "setup_tray"},
         {req, probe, status, avail, probe}},
        // A value that is not valid UTF-8 counts as not set.
        {"\xff\xfe", "\xc0\xaf", {"check_accessibility", "start_fn_key_monitor", "setup_tray"}, {}},
    };
    for (const auto& c : cases) {
        ScopedEnv a("VOXTREL_REQUEST_MIC_ON_START", c.request), b("VOXTREL_PROBE_MIC_ON_START", c.probe);
        platform::FakeShell shell;
        Recorder rec;
        auto run = run_setup(shell, rec);
        EXPECT_EQ(rec.calls, c.calls);
        std::string expected;
        for (const auto& line : c.lines) expected += line + "\n";
        std::string got;  // without the "[seconds] " stamps
        // Each log line is taken up to its newline, and everything through the first "] " is
        // dropped.
        for (size_t pos = 0; pos < run.log.size();) {
            size_t nl = run.log.find('\n', pos);
            std::string line = run.log.substr(pos, nl - pos);
            got += line.substr(line.find("] ") + 2) + "\n";
            pos = nl + 1;
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(SetupHook, FailedRequestAndProbeAreLoggedAndStartUpContinues) {
    ScopedEnv a("VOXTREL_REQUEST_MIC_ON_START", "1"), b("VOXTREL_PROBE_MIC_ON_START", nullptr);
    platform::FakeShell shell;
    Recorder rec;
    rec.mic_throws = true;
    rec.probe_result = support::err("No microphone input device found");
    auto run = run_setup(shell, rec);
    // Both failures are logged and setup still reaches the tray, which is the last call.
    EXPECT_NE(run.log.find("one-shot startup microphone request returned false\n"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("one-shot startup microphone probe failed: No microphone input device found\n"),
              std::string::npos);
    EXPECT_EQ(rec.calls.back(), "setup_tray");
}

// Setup installs a close handler only on "main": closing it returns true for cancelled, and the
// window stays but is hidden until shown again. "pill" has no handler, so closing it removes it.
TEST(SetupHook, CloseOfMainHidesItAndIsCancelledOtherWindowsClose) {
    ScopedEnv a("VOXTREL_REQUEST_MIC_ON_START", nullptr), b("VOXTREL_PROBE_MIC_ON_START", nullptr);
    platform::FakeShell shell;
    ASSERT_TRUE(shell.create_window(main_window()));
    platform::WindowOptions pill;
    pill.label = "pill";
    ASSERT_TRUE(shell.create_window(pill));
    Recorder rec;
    run_setup(shell, rec);
    ASSERT_TRUE(shell.is_window_visible("main"));
    EXPECT_TRUE(shell.request_close("main"));  // cancelled
    EXPECT_TRUE(shell.has_window("main"));
    EXPECT_FALSE(shell.is_window_visible("main"));
    ASSERT_TRUE(shell.show_window("main"));
    EXPECT_TRUE(shell.is_window_visible("main"));
    EXPECT_FALSE(shell.request_close("pill"));  // no handler: really closed
    EXPECT_FALSE(shell.has_window("pill"));
}

// With no "main" window at setup time, nothing is logged and no handler is attached; a "main"
// created later closes normally.
TEST(SetupHook, WithoutMainNoHandlerIsInstalled) {
    ScopedEnv a("VOXTREL_REQUEST_MIC_ON_START", nullptr), b("VOXTREL_PROBE_MIC_ON_START", nullptr);
    platform::FakeShell shell;
    Recorder rec;
    auto run = run_setup(shell, rec);
    EXPECT_EQ(run.log, "");
    ASSERT_TRUE(shell.create_window(main_window()));  // created later: closes normally
    EXPECT_FALSE(shell.request_close("main"));
}

// Installing the handler calls no hook; only `exit` triggers the three calls, and the exit code
// passes through unchanged.
TEST(ExitHandler, RunsTheThreeCallsOnExitOnly) {
    platform::FakeShell shell;
    Recorder rec;
    install_exit_handler(&shell, rec.hooks());
    EXPECT_TRUE(rec.calls.empty());
    shell.exit(0);
    expect_exit_calls(rec.calls);
    EXPECT_EQ(shell.exit_code, 0);
}

// Each runtime's stop may take its grace: the two run side by side, not one after the other.
TEST(ExitHandler, StopsBothRuntimesSideBySide) {
    // With the counter set, each unload waits for the other. Run one after the other, the first
    // would wait the full ten seconds and leave `met_the_other` false.
    platform::FakeShell shell;
    Recorder rec;
    std::atomic<int> begun{0};
    rec.unloads_begun = &begun;
    install_exit_handler(&shell, rec.hooks());
    shell.exit(0);
    EXPECT_TRUE(rec.met_the_other) << "one unload ran only after the other";
    expect_exit_calls(rec.calls);
}

// A relaunch runs the same exit calls as an exit.
TEST(ExitHandler, RelaunchRunsThemToo) {
    platform::FakeShell shell;
    Recorder rec;
    install_exit_handler(&shell, rec.hooks());
    shell.relaunch();
    EXPECT_TRUE(shell.relaunched);
    expect_exit_calls(rec.calls);
}

TEST(SpeechStatusName, NamesEveryValue) {
    const std::pair<int, const char*> cases[] = {{-1, "unavailable"}, {0, "not_determined"}, {1, "denied"},
                                                 {2, "restricted"},   {3, "authorized"},     {4, "unknown"},
                                                 {-2, "unknown"}};
    // The values -1 to 3 each have their own name, and anything outside them, such as 4 or -2, is
    // "unknown".
    for (auto [value, name] : cases) EXPECT_EQ(voxtrel::apple_speech::authorization_status_name(value), name) << value;
}

TEST(AppConfiguration, IdentityWindowAndSettings) {
    ScopedEnv fail("VOXTREL_TEST_FAIL_CONFIG", nullptr);
    AppConfig c = build_config_on_config_thread();
    EXPECT_EQ(c.product_name, "Voxtrel");
    EXPECT_EQ(c.version, "0.1.0");
    EXPECT_EQ(c.identifier, "com.voxtrel");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Voxtrel");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.width, 900);
    EXPECT_EQ(w.height, 620);
    EXPECT_TRUE(w.visible && w.decorated && w.resizable && w.focusable);
    EXPECT_FALSE(w.transparent || w.always_on_top || w.skip_taskbar || w.click_through);
    EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"voxtrel"});
    ASSERT_EQ(c.updater_endpoints.size(), 1u);
    EXPECT_TRUE(c.updater_endpoints[0].ends_with("/releases/latest.json"));
    // 512 << 20 is 536870912 bytes, which is 512 MiB.
    EXPECT_EQ(c.updater_max_package_bytes, uint64_t{512} << 20);  // the build setting's default
    EXPECT_EQ(c.bundle_info.at(6).second, "Voxtrel needs microphone access to transcribe your voice.");
}

// Each directive is matched as a substring. The trailing ";" after `script-src 'self'` and
// `connect-src 'self'` means no other source may follow 'self' in those two directives.
TEST(AppConfiguration, PolicyAllowsOnlyOwnScriptsAndConnections) {
    std::string csp = content_security_policy();
    for (const char* part : {"default-src 'self'", "script-src 'self';", "connect-src 'self';", "img-src 'self' data:",
                             "style-src 'self' 'unsafe-inline'", "font-src 'self' data:", "object-src 'none'"})
        EXPECT_NE(csp.find(part), std::string::npos) << part;
    // No https: source may appear anywhere in the policy, and neither may unsafe-eval.
    EXPECT_EQ(csp.find("https:"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

TEST(PageAssets, TypesOriginAndEmbeddedPage) {
    // The extension is matched regardless of case, so ".CSS" gives text/css. No extension, or a
    // dot only in a directory name, gives application/octet-stream.
    const std::pair<const char*, const char*> types[] = {{"/index.html", "text/html"},
                                                         {"/assets/index-x1.js", "text/javascript"},
                                                         {"/assets/a.CSS", "text/css"},
                                                         {"/f.woff2", "font/woff2"},
                                                         {"/i.svg", "image/svg+xml"},
                                                         {"/noext", "application/octet-stream"},
                                                         {"/dir.v2/file", "application/octet-stream"}};
    for (auto [path, type] : types) EXPECT_EQ(platform::mime_type_for(path), type) << path;

    // The scheme and host must match exactly, so "localhost.evil" and other schemes are refused,
    // while a query string after the path is allowed.
    EXPECT_TRUE(platform::is_page_url("app://localhost/index.html?view=pill", "app"));
    for (const char* url :
         {"app://evil/index.html", "https://localhost/", "app://localhost.evil/", "voxtrel://localhost/"})
        EXPECT_FALSE(platform::is_page_url(url, "app")) << url;

    const platform::Asset* index = web_assets::find("/index.html");
    ASSERT_NE(index, nullptr);
    // The asset's bytes are read with their explicit size rather than up to a terminator.
    std::string html(reinterpret_cast<const char*>(index->data), index->size);
    EXPECT_NE(html.find("<title>Voxtrel</title>"), std::string::npos);
    EXPECT_NE(html.find("id=\"root\""), std::string::npos);
    EXPECT_EQ(html.find("<script>"), std::string::npos);  // no inline script under the policy
    // An unknown path gives a null pointer.
    EXPECT_EQ(web_assets::find("/missing.js"), nullptr);
}

}  // namespace
}  // namespace voxtrel::main
