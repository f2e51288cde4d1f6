#pragma once
// The Linux shell: a GtkApplication (single instance over D-Bus) with one WebKitGTK webview per
// window. Pages come from the "app" scheme (app://localhost/<path>) out of assets compiled into
// the binary; every response carries the Content-Security-Policy below.
//
// Page → backend: window.webkit.messageHandlers.voxtrel.postMessage(message) returns a promise.
//   {kind: "invoke", cmd, args}   → the command handler; resolves with the answer as JSON text,
//                                   rejects with the error text
//   {kind: "app", op: "version"}  → the version as JSON text; op "exit" / "relaunch" end the process
//   {kind: "window", op: "shape", boxes} → what the page draws; a window made with
//                                   shaped_without_compositor shows only those boxes while no
//                                   compositing manager runs; answers whether it does
//   Compositing coming or going calls window.__voxtrelWindow.composited(flag) in such a window.
//   {kind: "app", op: "check", timeout}  → the updater's newer release {version, body}, or null
//   {kind: "app", op: "downloadAndInstall", id, timeout}  → installs what the last check found;
//                                   events "updater-download" {id, event: "Started" | "Progress" |
//                                   "Finished", contentLength?, chunkLength} come before the answer
//   A message of another shape is refused ("Malformed message"), and so is one nested deeper
//   than kMaxPageMessageDepth or longer than kMaxPageMessageChars (page_message.h, page_value.h).
// Backend → page: window.__voxtrelIpc.event(name, payload) (the page's bridge defines it).
//
// Messages are accepted only from our own webviews while they show app://localhost/; any
// navigation elsewhere is refused, and http(s) links meant for a new window go to the desktop's
// browser.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.h"
#include "support/result.h"

namespace voxtrel::platform {

struct Asset {
    std::string_view path;  // "/index.html", "/assets/index-abc.js"
    const unsigned char* data;
    size_t size;
};
// Finds an embedded asset by absolute path; null when there is none.
using AssetLookup = std::function<const Asset*(std::string_view path)>;

// A command from the page: `respond` may be called later and from any thread.
using CommandHandler =
    std::function<void(std::string name, Json args, std::function<void(support::Result<Json>)> respond)>;

struct ShellConfig {
    std::string application_id;  // "com.voxtrel": the single-instance name
    std::string version;         // what the page reads as the app version
    std::string page_scheme = "app";
    std::string content_security_policy;
    std::string deep_link_scheme;            // "voxtrel"
    std::vector<WindowOptions> windows;      // created at start, before `setup` runs
    std::filesystem::path website_data_dir;  // local storage and caches of every webview
    bool sandbox = true;                     // WebKit's web-process sandbox
    AssetLookup assets;
    CommandHandler commands;
    std::function<void()> before_webviews;              // once, on the main thread, before the first webview
    std::function<void(Shell*)> setup;                  // once, on the main thread, when the loop starts
    std::function<void(const std::string&)> deep_link;  // a URL of deep_link_scheme given to the app
    // Test hook: script text evaluated in every window after each page load; also enables the
    // page message {kind: "test", op, ...} (emit, emit_to, create_window, close, show, hide,
    // visible, exit) so an end-to-end test can drive the shell from the page. Empty in normal runs.
    std::string test_script;
};

class GtkShell : public Shell {
public:
    explicit GtkShell(ShellConfig config);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Runs the application: returns the exit code once the loop ended. A second start hands its
    // arguments (deep links) to the running instance and returns 0. After relaunch() the process
    // is replaced by a new instance of the executable the app started from (after an update: the
    // one installed in its place) and this does not return.
    int run(int argc, char** argv);

    void emit(const std::string& event, const Json& payload) override;
    void emit_to(const std::string& window, const std::string& event, const Json& payload) override;
    support::Status eval(const std::string& window, const std::string& script) override;
    bool is_main_thread() override;
    void run_on_main(std::function<void()> fn) override;
    void post_main(std::function<void()> fn) override;
    bool has_window(const std::string& label) override;
    support::Status create_window(const WindowOptions& options) override;
    support::Status show_window(const std::string& label) override;
    support::Status hide_window(const std::string& label) override;
    support::Status focus_window(const std::string& label) override;
    support::Status set_window_position(const std::string& label, Position position) override;
    bool is_window_visible(const std::string& label) override;
    unsigned long native_handle(const std::string& label) override;
    void on_window_event(const std::string& label, std::function<bool(WindowEvent)> handler) override;
    void on_exit(std::function<void()> handler) override;
    void exit(int code) override;
    void relaunch() override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The single-instance check, for the start of the process, before its own work and before any
// thread (single_instance.cpp). Takes GTK's own options out of argv (gtk_parse_args), refuses other
// options, then asks the session bus, in a child that has kHandOverLimit, whether an instance of
// `application_id` runs. Answers the exit status when this process is to end: the instance took
// the links (0); it is stopped, hung or busy, or another program holds the name, which a line on
// standard error says (1). Answers nothing when this process is to be the instance; when the bus
// cannot be reached or does not answer, a log line says so and this process and its web processes
// run without one.
constexpr std::chrono::milliseconds kHandOverLimit{5000};
std::optional<int> hand_over_to_running_instance(const std::string& application_id, int* argc, char*** argv);

// The MIME type the shell serves a file name with (by extension; unknown ones are
// application/octet-stream).
std::string_view mime_type_for(std::string_view path);

// The page origin's own URLs: app://localhost/... for the given scheme.
bool is_page_url(std::string_view url, std::string_view scheme);

}  // namespace voxtrel::platform
