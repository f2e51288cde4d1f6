#include "main/app.h"

#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <sstream>
#include <system_error>
#include <future>

#include "apple_speech/apple_speech.h"
#include "audio_stream/audio_stream.h"
#include "commands/commands.h"
#include "formatting_engine/formatting_engine.h"
#include "gemma_engine/gemma_engine.h"
#include "gemma_engine/runtime_lookup.h"
#include "hotkey/hotkey.h"
#include "main/config.h"
#include "main/dispatcher.h"
#include "main/tray.h"
#include "model_manager/download.h"
#include "model_manager/engines.h"
#include "model_manager/models_folder.h"
#include "model_manager/selection.h"
#include "platform/graphics/graphics.h"
#include "platform/shell/gtk_assets.h"
#include "platform/shell/gtk_shell.h"
#include "platform/updater/updater.h"
#include "sherpa_engine/sherpa_engine.h"
#include "support/environment.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/unicode.h"
#include "whisper_engine/whisper_engine.h"

namespace voxtrel::main {
namespace {

std::atomic<platform::Shell*> g_shell{nullptr};

void run_probe(const LifecycleHooks& hooks) {
    auto frames = hooks.probe_microphone(std::chrono::milliseconds(1200));
    if (frames) support::log_line("one-shot startup microphone probe captured " + std::to_string(*frames) + " frames");
    else support::log_line("one-shot startup microphone probe failed: " + frames.error());
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

platform::Shell* shell() { return g_shell.load(); }

bool env_var_is_set(const char* name) {
    const char* value = std::getenv(name);
    return value && support::is_valid_utf8(value);
}

LifecycleHooks real_hooks() {
    LifecycleHooks h;
    h.check_accessibility = [](bool prompt) { return hotkey::check_accessibility(prompt); };
    h.request_mic_permission = [] { return commands::request_mic_impl(); };
    h.probe_microphone = [](std::chrono::milliseconds d) { return commands::probe_microphone_capture_impl(d); };
    h.speech_authorization_status = [] { return static_cast<int>(apple_speech::authorization_status()); };
    h.speech_available = [](std::string_view language) { return apple_speech::is_available(language); };
    h.start_fn_key_monitor = [](platform::Shell* app) { hotkey::start_fn_key_monitor(app); };
    h.setup_tray = [](platform::Shell* app) { setup_tray(app); };
    h.restore_system_audio = [] { audio_stream::restore_system_audio_after_recording(); };
    h.unload_gemma = [] { gemma_engine::unload_model(); };
    h.unload_formatter = [] { formatting_engine::unload_model(); };
    return h;
}

void connect_engines() {
    model_manager::EngineCalls calls;
    calls.load_sherpa = [](const model_manager::ModelInfo& entry, const std::filesystem::path& folder) {
        return sherpa_engine::load_model(entry, folder, audio_stream::current_language());
    };
    calls.unload_sherpa = [] { sherpa_engine::unload_model(); };
    calls.load_gemma = [](std::string_view id) { return gemma_engine::load_model(id); };
    calls.unload_gemma = [] { gemma_engine::unload_model(); };
    calls.ensure_gemma_runtime = [] { return gemma_engine::ensure_runtime_available(); };
    model_manager::connect_engines(std::move(calls));
}

void setup_hook(platform::Shell* app, const LifecycleHooks& hooks, std::FILE* out) {
    // An X11 application has no dock entry to give up: it shows no more than its windows and
    // the tray item, so there is nothing to switch off here.

    std::fputs(hooks.check_accessibility(false) ? "Voxtrel: Accessibility access granted\n"
                                                : "Voxtrel: Accessibility not yet granted\n",
               out);
    std::fflush(out);

    if (env_var_is_set("VOXTREL_REQUEST_MIC_ON_START")) {
        bool granted = false;
        try {
            support::spawn_blocking([&] { granted = hooks.request_mic_permission(); }).get();
        } catch (...) {
            granted = false;  // a job that fails counts as not granted
        }
        support::log_line(std::string("one-shot startup microphone request returned ") + support::log_bool(granted));
        run_probe(hooks);
    }
    if (env_var_is_set("VOXTREL_PROBE_MIC_ON_START")) {
        support::log_line("one-shot startup Apple Speech authorization status=" +
                          apple_speech::authorization_status_name(hooks.speech_authorization_status()));
        support::log_line(std::string("one-shot startup Apple Speech available(en)=") +
                          support::log_bool(hooks.speech_available("en")));
        run_probe(hooks);
    }

    hooks.start_fn_key_monitor(app);
    hooks.setup_tray(app);

    if (app->has_window("main")) {
        // Closing only hides the settings window: its page and listeners stay alive.
        app->on_window_event("main", [app](platform::WindowEvent event) {
            if (event != platform::WindowEvent::close_requested) return false;
            (void)app->hide_window("main");
            return true;
        });
    }
}

void install_exit_handler(platform::Shell* app, const LifecycleHooks& hooks) {
    app->on_exit([hooks] {
        hooks.restore_system_audio();
        // The two runtimes stop side by side: each stop may take its grace. (Without a thread to
        // be had, the pool runs the Gemma stop here first: one after the other.)
        std::future<void> gemma = support::spawn_blocking([&hooks] { hooks.unload_gemma(); });
        hooks.unload_formatter();
        try {
            gemma.get();
        } catch (...) {
            support::log_line("Stopping the Gemma runtime at exit failed: " +
                              support::failure_text(std::current_exception(), "unknown error"));
        }
    });
}

namespace {

std::string drawing_path_override() {
    const char* value = std::getenv("VOXTREL_DRAWING_PATH");
    return value ? value : "";
}

// With GL on the CPU, Mesa's llvmpipe hands every draw to a pool of rasteriser threads, one per
// core. The pages' frames are small (the pill, a few animated bars), and waking the pool for each
// costs more than drawing them in WebKit's own thread: LP_NUM_THREADS=0, unless the user set it or
// asked for WebKit's default. The web process inherits this environment; no other child does
// (support::set_for_web_processes). It is set before any thread, so before the renderer is known:
// only Mesa's CPU renderer reads it, and a GPU's driver draws as it would without it.
void set_web_process_environment() {
    if (drawing_path_override() != "default") support::set_for_web_processes("LP_NUM_THREADS", "0");
}

// The webviews' drawing path, logged once, before the first webview starts its web process.
void choose_webview_drawing() {
    platform::DrawingPath path = platform::webview_drawing_path(drawing_path_override());
    support::log_line(std::string("webview: ") +
                      (path.software_gl ? "drawing for GL on the CPU (Mesa draws in WebKit's own threads)"
                                        : "WebKit's default drawing") +
                      ": " + path.reason);
}

[[noreturn]] void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

}  // namespace

int run(int argc, char** argv) {
    // What children get: the environment before anything here or in a library changes it.
    support::take_user_environment();
    std::signal(SIGPIPE, SIG_IGN);  // a closed standard error must not end the process
    AppConfig config = build_config_on_config_thread();
    // The configuration's thread has ended; no other has started yet.
    set_web_process_environment();
    // A second start only hands its links to the running instance (or says why it cannot): none
    // of the work below is its. The question starts no thread here either.
    if (auto handed = platform::hand_over_to_running_instance(config.identifier, &argc, &argv)) end_process(*handed);

    // The renderer is asked in a child of its own while GTK starts; the first webview takes the
    // answer.
    platform::start_webview_drawing_check(drawing_path_override());
    connect_engines();
    // The whisper engine chooses its CPU code for this machine at its first model load, on the
    // thread that loads; the scores it asked for are kept for the next start.
    if (const std::filesystem::path data = model_manager::app_data_dir(); !data.empty())
        whisper_engine::remember_cpu_variant_scores_in(data / "cpu-variant-scores.txt");

    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("voxtrel: fatal error: building the application failed: cannot open the display\n", stderr);
        return 101;
    }

    // The updater goes in after process control (the shell's exit and relaunch) and before deep
    // links: a relaunch after an install starts what the updater put in place.
    platform::UpdaterConfig updates;
    updates.endpoint = config.updater_endpoints.empty() ? "" : config.updater_endpoints.front();
    updates.pubkey = config.updater_pubkey;
    updates.max_package_bytes = config.updater_max_package_bytes;
    updates.current_version = config.version;
    updates.ca_bundle = "/etc/ssl/certs/ca-certificates.crt";
    std::error_code no_path;
    updates.install_dir = std::filesystem::read_symlink("/proc/self/exe", no_path).parent_path();
    // Before anything writes there: what an earlier version left open to other users.
    model_manager::make_data_folder_private();
    // What killed downloads, extractions and installs left: only what no running process holds.
    platform::remove_update_leftovers(updates.install_dir);
    model_manager::remove_download_leftovers();
    model_manager::remember_interrupted_load();
    platform::set_updater(platform::make_linux_updater(std::move(updates)));

    platform::ShellConfig sc;
    sc.application_id = config.identifier;
    sc.version = config.version;
    sc.page_scheme = config.page_scheme;
    sc.content_security_policy = config.content_security_policy;
    sc.deep_link_scheme = config.deep_link_schemes.front();
    sc.windows = config.windows;
    sc.website_data_dir = model_manager::webview_data_dir();
    sc.sandbox = true;
    sc.assets = [](std::string_view path) { return web_assets::find(path); };
    sc.commands = [](std::string name, Json args, std::function<void(support::Result<Json>)> respond) {
        platform::Shell* app = shell();
        if (!dispatch::dispatch(name, std::move(args), app, respond))
            respond(support::err(dispatch::not_found_text(name)));
    };
    LifecycleHooks hooks = real_hooks();
    sc.before_webviews = choose_webview_drawing;
    sc.setup = [hooks](platform::Shell* app) {
        setup_hook(app, hooks);
        install_exit_handler(app, hooks);
    };
    // A voxtrel:// link is logged by the shell and brings the main window forward; the page
    // has no route that reads links.
    if (const char* script = std::getenv("VOXTREL_TEST_SCRIPT"); script && *script) {
        sc.test_script = read_file(script);
        if (sc.test_script.empty()) support::log_line(std::string("test script is empty or unreadable: ") + script);
    }

    platform::GtkShell gtk_shell(std::move(sc));
    g_shell.store(&gtk_shell);
    int status = gtk_shell.run(argc, argv);
    // The exit handler has run. Worker threads (key tap, capture, transcription) are detached
    // and never waited for; running static destructors under them would crash the exit, so
    // the process ends here.
    end_process(status);
}

}  // namespace voxtrel::main
