/*
 * Runs the application as a GtkApplication whose windows each hold a WebKit view showing the app's
 * page, served from a custom URI scheme out of compiled-in assets. Messages from the page arrive
 * through the "voxtrel" script message handler. They are dispatched to the configured commands or
 * to app, window and test operations, and every answer goes back through a held reply. Replies
 * from other threads are finished on the main thread. Impl::windows is touched only on the main
 * thread, while a mutex-guarded label set lets other threads ask which windows exist. run()
 * creates the application. startup() builds the web context and the configured windows. exit()
 * runs the exit handlers once, hides the windows and quits the loop. run() then destroys the
 * windows and, for a relaunch, executes the program again.
 */
#include "platform/shell/gtk_shell.h"

#include <gdk/gdk.h>
#include <glib-unix.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/opener/opener.h"
#include "platform/shell/page_message.h"
#include "platform/shell/page_value.h"
#include "platform/shell/window_shape.h"
#include "platform/updater/updater.h"
#include "support/callback_guard.h"
#include "support/environment.h"
#include "support/log.h"
#include "support/private_files.h"
#include "support/runtime.h"

namespace voxtrel::platform {

unsigned long x11_window_id(GdkWindow* window);  // gtk_x11.cpp: Xlib's macros stay out of here
namespace {

// Compact single-line JSON that keeps non-ASCII text as UTF-8; bad bytes become the replacement
// character.
std::string to_js(const Json& value) {
    // Invalid UTF-8 in a payload must not throw out of an emit.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// substr clamps to the text, so a shorter text simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_http_url(std::string_view url) { return starts_with(url, "http://") || starts_with(url, "https://"); }

}  // namespace

// Maps a path's extension to a MIME type, case-insensitively. "/assets/App.JS" gives
// text/javascript. "/a.b/file" has its last dot before its last slash and, like a path with no
// dot, gives application/octet-stream.
std::string_view mime_type_for(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},       {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},        {".webp", "image/webp"},       {".ico", "image/x-icon"},
        {".woff", "font/woff"},       {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
        {".otf", "font/otf"},         {".wasm", "application/wasm"}, {".txt", "text/plain"},
        {".map", "application/json"},
    };
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(path.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [suffix, type] : kTypes)
        if (ext == suffix) return type;
    return "application/octet-stream";
}

bool is_page_url(std::string_view url, std::string_view scheme) {
    std::string prefix = std::string(scheme) + "://localhost/";
    return starts_with(url, prefix);
}

// One shell window. Impl::windows owns it, and its address is the user data of every signal
// connected for it, so it must not move while those signals can fire.
struct Window {
    std::string label;
    WindowOptions options;
    GtkWidget* widget = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::function<bool(WindowEvent)> handler;
    GtkShell::Impl* impl = nullptr;
    std::vector<ShapeBox> shape;  // what the page last reported it draws
};

// The shell's state. Static GObject callbacks reach it through their data pointer, either directly
// or through a Window's impl.
struct GtkShell::Impl {
    GtkShell* self = nullptr;
    ShellConfig config;
    GtkApplication* app = nullptr;
    WebKitWebContext* context = nullptr;
    std::thread::id main_thread;
    bool started = false;

    std::map<std::string, std::unique_ptr<Window>> windows;  // main thread only
    std::mutex labels_mutex;
    std::set<std::string> labels;  // readable from any thread

    std::mutex exit_mutex;
    std::vector<std::function<void()>> exit_handlers;
    std::atomic<bool> exiting{false};
    // Makes run_exit_handlers run the handlers once, whether quit() or the end of run() gets there
    // first.
    bool exit_handlers_ran = false;
    int exit_code = 0;
    bool relaunch = false;
    // What a relaunch starts: the executable as it was installed when the app started. After an
    // update /proc/self/exe names the replaced file, which is gone.
    std::string executable_path;

    // The release the page's last update check found; what its download-and-install installs.
    std::mutex update_mutex;
    // Written by the update-check thread and read by download_and_install, so every access takes
    // update_mutex. A check that finds nothing leaves an earlier release in place.
    std::optional<UpdateInfo> checked_update;

    // ---- page assets ------------------------------------------------------------------------

    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        support::guarded("shell: page asset request", [&] { static_cast<Impl*>(data)->serve_request(request); });
    }

    // Answers assets only for URLs under the page scheme at localhost; anything else is logged and
    // fails as not found. An empty path or "/" serves /index.html.
    void serve_request(WebKitURISchemeRequest* request) {
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        std::string path =
            webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
        const Asset* asset = nullptr;
        if (is_page_url(uri, config.page_scheme)) {
            if (path.empty() || path == "/") path = "/index.html";
            if (config.assets) asset = config.assets(path);
        }
        if (!asset) {
            support::log_line("shell: no page asset for " + uri);
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        GInputStream* stream =
            g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
        std::string mime(mime_type_for(path));
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", mime.c_str());
        // Each asset carries the configured content security policy, forbids MIME sniffing, and is
        // never cached.
        soup_message_headers_append(headers, "Content-Security-Policy", config.content_security_policy.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // ---- messages from the page -------------------------------------------------------------

    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };

    // Sends a success as the JSON text inside a JS string, for the page to parse, and a failure as
    // an error message. Either way it then drops both references, so each PendingReply must be
    // finished exactly once.
    static void finish_reply(PendingReply pending, const support::Result<Json>& answer) {
        if (answer) {
            std::string text = to_js(*answer);
            JSCValue* value = jsc_value_new_string(pending.context, text.c_str());
            webkit_script_message_reply_return_value(pending.reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(pending.reply, answer.error().c_str());
        }
        webkit_script_message_reply_unref(pending.reply);
        g_object_unref(pending.context);
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* win = static_cast<Window*>(data);
        // A failure still counts as handled (TRUE), so WebKit does not answer the message a second
        // time.
        return support::guarded("shell: page message", gboolean(TRUE),
                                [&] { return win->impl->handle_message(*win, value, reply); });
    }

    // Checks the sender, converts the message to JSON text and parses it, then dispatches on its
    // kind. A rejection before the PendingReply exists answers on the borrowed reply without
    // taking references. After that point, every branch finishes the PendingReply exactly once,
    // directly or through a thread.
    gboolean handle_message(Window& win, JSCValue* value, WebKitScriptMessageReply* reply) {
        const char* uri = webkit_web_view_get_uri(win.view);
        // Judged by the URL the view shows now, so a page that navigated elsewhere cannot reach
        // the commands.
        if (!uri || !is_page_url(uri, config.page_scheme)) {
            support::log_line(std::string("shell: refused a message from ") + (uri ? uri : "an unknown page"));
            webkit_script_message_reply_return_error_message(reply,
                                                             "Messages are accepted from the app's own page only");
            return TRUE;
        }
        auto text = jsc_value_is_object(value) ? page_value_json(value) : support::err(kMalformedMessage);
        if (!text) {
            webkit_script_message_reply_return_error_message(reply, text.error().c_str());
            return TRUE;
        }
        auto parsed = parse_page_message(*text);
        if (!parsed) {
            webkit_script_message_reply_return_error_message(reply, parsed.error().c_str());
            return TRUE;
        }
        PageMessage& message = *parsed;
        PendingReply pending{webkit_script_message_reply_ref(reply),
                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
        const std::string& kind = message.kind;
        if (kind == "invoke") {
            if (!config.commands) {
                finish_reply(pending, support::err("Command " + message.cmd + " not found"));
                return TRUE;
            }
            // Shared by every copy of respond. A second answer is ignored, including the error
            // after a command that answered and then threw.
            auto answered = std::make_shared<std::atomic<bool>>(false);
            auto respond = [this, pending, answered](support::Result<Json> answer) {
                if (answered->exchange(true)) return;  // one answer per call
                // From the main thread this finishes inline; from any other thread it is queued to
                // the main loop.
                self->run_on_main([pending, answer = std::move(answer)] { finish_reply(pending, answer); });
            };
            // Copied before the move below, so the catch can still name the command.
            std::string cmd = message.cmd;
            try {
                config.commands(std::move(message.cmd), std::move(message.args), respond);
            } catch (const std::exception& e) {
                // The page still gets its one answer; the log names what went wrong.
                support::log_line("shell: command " + cmd + " failed: " + e.what());
                respond(support::err("Command " + cmd + " failed"));
            }
            return TRUE;
        }
        const std::string& op = message.op;
        const Json& fields = message.fields;
        if (kind == "app") {
            if (op == "version") {
                finish_reply(pending, Json(config.version));
            } else if (op == "exit") {
                // Answered before the exit is queued, so the page gets its reply while the loop
                // still runs. {"code": 3} exits with 3; a missing or non-integer code exits with
                // 0.
                finish_reply(pending, Json(nullptr));
                auto code_field = fields.find("code");
                int code = code_field != fields.end() && code_field->is_number_integer() ? code_field->get<int>() : 0;
                self->post_main([this, code] { self->exit(code); });
            } else if (op == "relaunch") {
                finish_reply(pending, Json(nullptr));
                self->post_main([this] { self->relaunch(); });
            } else if (op == "check") {
                check_for_update(pending, timeout_field(fields));
            } else if (op == "downloadAndInstall") {
                auto id = fields.find("id");
                // A missing or non-integer id is sent as 0 in the download events.
                download_and_install(win.label, id != fields.end() && id->is_number_integer() ? id->get<long>() : 0,
                                     pending, timeout_field(fields));
            } else {
                finish_reply(pending, support::err("Unknown app operation " + op));
            }
            return TRUE;
        }
        // Without a test script, test messages fall through to the unknown-kind answer.
        if (kind == "test" && !config.test_script.empty()) {
            if (!test_fields_well_formed(fields)) finish_reply(pending, support::err(kMalformedMessage));
            else finish_reply(pending, test_operation(op, fields));
            return TRUE;
        }
        if (kind == "window") {
            finish_reply(pending, window_operation(win, op, fields));
            return TRUE;
        }
        finish_reply(pending, support::err("Unknown message kind " + kind));
        return TRUE;
    }

    // ---- updates -----------------------------------------------------------------------------

    // The page bounds each updater call; without a bound of its own a call gets 15 minutes.
    static std::chrono::milliseconds timeout_field(const Json& fields) {
        // A missing, non-numeric, zero or negative value gives 15 minutes. 2500.7 gives 2500 ms,
        // and anything above 86 400 000 ms is capped at one day.
        auto it = fields.find("timeout");
        if (it == fields.end() || !it->is_number() || it->get<double>() <= 0) return std::chrono::minutes(15);
        return std::chrono::milliseconds(static_cast<long long>(std::min(it->get<double>(), 86400000.0)));
    }

    // Answers null or {version, body}; the release is kept for the download that may follow.
    void check_for_update(PendingReply pending, std::chrono::milliseconds timeout) {
        // The check runs on its own thread. An error answers with its text, no release answers
        // null, and a found release answers {version, body} and is stored for the install.
        bool started = support::spawn_guarded("shell: update check", [this, pending, timeout] {
            auto found = updater().check(timeout);
            support::Result<Json> answer = Json(nullptr);
            if (!found) {
                answer = support::err(found.error());
            } else if (*found) {
                answer = Json{{"version", (*found)->version}, {"body", (*found)->notes}};
                std::lock_guard<std::mutex> l(update_mutex);
                checked_update = std::move(**found);
            }
            self->run_on_main([pending, answer = std::move(answer)] { finish_reply(pending, answer); });
        });
        // When no thread could start, the answer comes at once on the calling thread.
        if (!started) finish_reply(pending, support::err("Update check failed: no thread to run it"));
    }

    // Download events go to the asking window as "updater-download" {id, event, contentLength |
    // chunkLength}. Chunks are gathered into one Progress event per 50 ms, so a large download
    // does not flood the page with a script per network read; their lengths still add up.
    void download_and_install(const std::string& label, long id, PendingReply pending,
                              std::chrono::milliseconds timeout) {
        std::optional<UpdateInfo> update;
        {
            std::lock_guard<std::mutex> l(update_mutex);
            // Copied under the lock, so a check that finishes meanwhile does not change what this
            // download installs.
            update = checked_update;
        }
        if (!update) {
            finish_reply(pending, support::err("No update to install: check for one first"));
            return;
        }
        bool started = support::spawn_guarded(
            "shell: update install", [this, label, id, pending, timeout, update = std::move(*update)] {
                // Touched only by the lambdas below, which run on this worker thread inside the
                // updater call.
                uint64_t pending_bytes = 0;
                auto last_flush = std::chrono::steady_clock::now();
                auto send = [&](Json payload) {
                    payload["id"] = id;
                    self->emit_to(label, "updater-download", payload);
                };
                auto flush = [&] {
                    if (pending_bytes > 0) send({{"event", "Progress"}, {"chunkLength", pending_bytes}});
                    pending_bytes = 0;
                    last_flush = std::chrono::steady_clock::now();
                };
                auto result = updater().download_and_install(
                    update,
                    [&](const DownloadEvent& event) {
                        switch (event.kind) {
                            case DownloadEvent::Kind::started: {
                                Json payload{{"event", "Started"}};
                                if (event.length) payload["contentLength"] = *event.length;
                                send(payload);
                                // The clock restarts here, so the first Progress comes no sooner
                                // than 50 ms after Started.
                                last_flush = std::chrono::steady_clock::now();
                                break;
                            }
                            case DownloadEvent::Kind::progress:
                                pending_bytes += event.length.value_or(0);
                                // For example, 4096-byte chunks every 10 ms reach the page as one
                                // Progress of about 20 480 bytes every 50 ms.
                                if (std::chrono::steady_clock::now() - last_flush >= std::chrono::milliseconds(50))
                                    flush();
                                break;
                            case DownloadEvent::Kind::finished:
                                // The bytes still gathered are sent first, so Progress totals are
                                // complete before Finished.
                                flush();
                                send({{"event", "Finished"}});
                                break;
                        }
                    },
                    timeout);
                // After a failure midway, the gathered bytes still reach the page; after Finished
                // there is nothing left to send.
                flush();
                support::Result<Json> answer = Json(nullptr);
                if (!result) answer = support::err(result.error());
                // After the events, so the page has seen the whole download when the answer comes.
                self->run_on_main([pending, answer = std::move(answer)] { finish_reply(pending, answer); });
            });
        if (!started) finish_reply(pending, support::err("Update install failed: no thread to run it"));
    }

    // The page's own window. "shape": the boxes it draws; answers whether the shell uses them.
    support::Result<Json> window_operation(Window& win, const std::string& op, const Json& m) {
        // Only "shape" exists. The boxes are validated even for a window that does not use them,
        // so a malformed message always fails.
        if (op != "shape") return support::err("Unknown window operation " + op);
        auto boxes = parse_shape_boxes(m);
        if (!boxes) return support::err(boxes.error());
        // false tells the page that this window ignores its boxes.
        if (!win.options.shaped_without_compositor) return Json(false);
        win.shape = std::move(*boxes);
        apply_shape(win);
        // true while the shell cuts the window to the boxes, that is, while nothing composites it.
        return Json(!composited(win));
    }

    // ---- windows shaped where no compositing manager runs -----------------------------------

    // Whether the window's transparent pixels are blended with what lies below: a compositing
    // manager runs, and the window has the alpha channel it blends by.
    static bool composited(Window& win) {
        GdkScreen* screen = gtk_widget_get_screen(win.widget);
        // Both conditions are needed: a transparent window gets the RGBA visual in create(), and
        // only then do its clear pixels blend.
        return gdk_screen_is_composited(screen) && gtk_widget_get_visual(win.widget) == gdk_screen_get_rgba_visual(screen);
    }

    // Composited: the whole window, its transparent pixels blended. Otherwise only the reported
    // boxes (none before the page reported any), so nothing the page leaves empty shows black.
    static void apply_shape(Window& win) {
        if (composited(win)) {
            // A null region removes any earlier shape.
            gtk_widget_shape_combine_region(win.widget, nullptr);
            return;
        }
        int width = gtk_widget_get_allocated_width(win.widget);
        int height = gtk_widget_get_allocated_height(win.widget);
        // The configured size wins when both dimensions are set, since the allocation may not yet
        // match it.
        if (win.options.width > 0 && win.options.height > 0) {
            width = win.options.width;
            height = win.options.height;
        }
        cairo_region_t* region = cairo_region_create();
        for (const ShapeRect& r : shape_rects(win.shape, width, height)) {
            cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
            cairo_region_union_rectangle(region, &rect);
        }
        gtk_widget_shape_combine_region(win.widget, region);
        cairo_region_destroy(region);
    }

    // Connected on the window's screen in create() and disconnected in forget(). It reshapes the
    // window and tells the page, through window.__voxtrelWindow when the page defines it.
    static void on_composited_changed(GdkScreen*, gpointer data) {
        auto* win = static_cast<Window*>(data);
        support::guarded("shell: compositing changed", [&] {
            bool now = composited(*win);
            support::log_line(std::string("shell: compositing ") + (now ? "started" : "stopped") + "; window " +
                              win->label + (now ? " shows whole" : " shows only what its page draws"));
            apply_shape(*win);
            win->impl->eval_in(*win, std::string("window.__voxtrelWindow && window.__voxtrelWindow.composited(") +
                                         support::log_bool(now) + ")");
        });
    }

    // The end-to-end test's handle on the shell (only with a test script).
    support::Result<Json> test_operation(const std::string& op, const Json& m) {
        // A missing label reads as "", which matches no window.
        std::string label = m.value("label", "");
        // Turns a Status into a null answer or its error.
        auto status = [](support::Status s) -> support::Result<Json> {
            if (!s) return support::err(s.error());
            return Json(nullptr);
        };
        if (op == "emit") {
            self->emit(m.value("event", ""), m.value("payload", Json()));
            return Json(nullptr);
        }
        if (op == "emit_to") {
            self->emit_to(label, m.value("event", ""), m.value("payload", Json()));
            return Json(nullptr);
        }
        if (op == "create_window") {
            WindowOptions o;
            o.label = label;
            o.url = m.value("url", "index.html");
            o.title = m.value("title", label);
            o.width = m.value("width", 480);
            o.height = m.value("height", 52);
            o.decorated = m.value("decorated", true);
            o.transparent = m.value("transparent", false);
            o.always_on_top = m.value("always_on_top", false);
            o.skip_taskbar = m.value("skip_taskbar", false);
            o.focusable = m.value("focusable", true);
            o.click_through = m.value("click_through", false);
            return status(self->create_window(o));
        }
        if (op == "set_position") return status(self->set_window_position(label, {m.value("x", 0), m.value("y", 0)}));
        if (op == "close") {
            auto it = windows.find(label);
            if (it == windows.end()) return support::err("window " + label + " not found");
            // A close sent this way passes through the window's handler, which may cancel it.
            gtk_window_close(GTK_WINDOW(it->second->widget));  // the same path as the title bar's close
            return Json(nullptr);
        }
        if (op == "show") return status(self->show_window(label));
        if (op == "hide") return status(self->hide_window(label));
        if (op == "visible") return Json(self->is_window_visible(label));
        if (op == "exists") return Json(self->has_window(label));
        if (op == "handle") return Json(self->native_handle(label));
        if (op == "exit") {
            self->post_main([this] { self->exit(0); });
            return Json(nullptr);
        }
        return support::err("Unknown test operation " + op);
    }

    // ---- navigation -------------------------------------------------------------------------

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        // Response decisions are left to WebKit. For the others, FALSE lets WebKit go ahead, and
        // TRUE after ignore() refuses.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        // Worked out before WebKit is told anything, so a failure can still refuse: the page
        // stays where it is.
        bool allowed = support::guarded("shell: navigation policy", false,
                                        [&] { return allows_navigation(*static_cast<Window*>(data), decision, type); });
        if (allowed) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static bool allows_navigation(Window& win, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string uri = raw ? raw : "";
        // A new window is always refused. An http or https link opens in the user's browser
        // instead, and anything else is only logged.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            if (is_http_url(uri)) {
                support::log_line("shell: opening " + uri + " in the browser");
                (void)opener().open_detached(uri);  // xdg-open from an argument vector; a failure is logged
            } else {
                support::log_line("shell: refused a new window for " + uri);
            }
            return false;
        }
        // Inside a view, only the page's own URLs and about:blank may load.
        if (is_page_url(uri, win.impl->config.page_scheme) || uri == "about:blank") return true;
        support::log_line("shell: refused navigation to " + uri);
        return false;
    }

    // Returning no view means nothing the page does can open a second web view.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        webkit_permission_request_deny(request);  // the page needs no camera, location or notifications
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* win = static_cast<Window*>(data);
        // Runs the test script after every finished load, reloads included, and only when one is
        // configured.
        if (event != WEBKIT_LOAD_FINISHED || win->impl->config.test_script.empty()) return;
        const std::string& script = win->impl->config.test_script;
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            "voxtrel-test://script.js", nullptr, nullptr, nullptr);
    }

    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        auto* win = static_cast<Window*>(data);
        support::guarded("shell: page ended", [&] {
            support::log_line("shell: the page of window " + win->label + " ended (reason " +
                              std::to_string(static_cast<int>(reason)) + "); reloading");
        });
        // Outside the guarded call, so the reload happens even if logging fails.
        webkit_web_view_reload(view);
    }

    // ---- window lifecycle -------------------------------------------------------------------

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* win = static_cast<Window*>(data);
        // A failing handler keeps the window: closing it would end the page.
        return support::guarded("shell: window close", gboolean(TRUE), [&]() -> gboolean {
            auto handler = win->handler;  // the handler may replace itself
            return handler && handler(WindowEvent::close_requested) ? TRUE : FALSE;
        });
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        support::guarded("shell: window destroyed", [&] { forget(static_cast<Window*>(data)); });
    }

    // Unhooks a destroyed window from the shell. It disconnects the screen signal, removes the
    // label for other threads, and takes the Window out of the map. The Window itself is deleted
    // later from an idle callback, together with its content manager.
    static void forget(Window* win) {
        Impl* impl = win->impl;
        if (win->options.shaped_without_compositor)
            g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(win->widget), win);
        std::string label = win->label;
        {
            std::lock_guard<std::mutex> l(impl->labels_mutex);
            impl->labels.erase(label);
        }
        // Deferred: the widget is still being torn down.
        auto it = impl->windows.find(label);
        // Only the entry that still owns this Window is released, so a different window under the
        // same label is left alone.
        if (it != impl->windows.end() && it->second.get() == win) {
            Window* raw = it->second.release();
            impl->windows.erase(it);
            g_idle_add(
                [](gpointer p) -> gboolean {
                    auto* w = static_cast<Window*>(p);
                    // Signals from the content manager are cut before it is released, because they
                    // carry this Window as their data.
                    if (w->content) {
                        g_signal_handlers_disconnect_by_data(w->content, w);
                        g_object_unref(w->content);
                    }
                    delete w;
                    return G_SOURCE_REMOVE;
                },
                raw);
        }
    }

    // An empty input region lets every pointer event pass through to the windows below. The
    // gpointer parameter fits a signal callback; here it is called directly.
    static void apply_input_shape(GtkWidget* widget, gpointer) {
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(widget, empty);
        cairo_region_destroy(empty);
    }

    // Builds the GTK window and its web view from the options, wires every signal to the Window,
    // loads the page, and then registers the label. The Window is moved into the map only at the
    // end. Its heap address, already handed to the signals, does not change when it moves.
    support::Status create(const WindowOptions& o) {
        if (o.label.empty()) return support::err("a window needs a label");
        if (windows.count(o.label)) return support::err("a window with label `" + o.label + "` already exists");
        if (!app) return support::err("the application is not running");
        auto win = std::make_unique<Window>();
        win->label = o.label;
        win->options = o;
        win->impl = this;

        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        win->widget = w;
        gtk_window_set_application(GTK_WINDOW(w), app);
        gtk_window_set_title(GTK_WINDOW(w), o.title.c_str());
        gtk_window_set_role(GTK_WINDOW(w), o.label.c_str());
        if (o.width > 0 && o.height > 0) gtk_window_set_default_size(GTK_WINDOW(w), o.width, o.height);
        if (!o.resizable && o.width > 0 && o.height > 0) {
            // A non-resizable GtkWindow takes its child's natural size, and a webview asks for
            // more than a 52-pixel strip: pin the size with equal minimum and maximum instead.
            GdkGeometry fixed{};
            // Equal minimum and maximum sizes pin the window to the configured size.
            fixed.min_width = fixed.max_width = o.width;
            fixed.min_height = fixed.max_height = o.height;
            gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &fixed,
                                          static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        } else {
            gtk_window_set_resizable(GTK_WINDOW(w), o.resizable);
        }
        gtk_window_set_decorated(GTK_WINDOW(w), o.decorated);
        if (o.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
        if (o.skip_taskbar) {
            gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
            gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
        }
        if (!o.focusable) {
            gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
            gtk_window_set_focus_on_map(GTK_WINDOW(w), FALSE);
        }
        // An overlay that never takes focus and stays on top: the notification type keeps window
        // managers from treating it as an ordinary window (and stacks it over full-screen ones).
        if (o.always_on_top && !o.focusable) gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
        if (o.transparent) {
            // Only when the screen offers an RGBA visual; app-paintable stops GTK from painting an
            // opaque background.
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w))) gtk_widget_set_visual(w, rgba);
            gtk_widget_set_app_paintable(w, TRUE);
        }
        if (o.click_through) apply_input_shape(w, nullptr);
        // Shaped at once, before the page reports any boxes, so an uncomposited window starts with
        // an empty shape.
        if (o.shaped_without_compositor) {
            g_signal_connect(gtk_widget_get_screen(w), "composited-changed", G_CALLBACK(on_composited_changed),
                             win.get());
            apply_shape(*win);
        }

        win->content = webkit_user_content_manager_new();
        // The "::voxtrel" detail matches the handler name registered below, so only those messages
        // reach on_message.
        g_signal_connect(win->content, "script-message-with-reply-received::voxtrel", G_CALLBACK(on_message),
                         win.get());
        webkit_user_content_manager_register_script_message_handler_with_reply(win->content, "voxtrel", nullptr);
        // Every window shows the same page from the same origin: one web process serves them all
        // (each would otherwise bring its own, with its sandbox and D-Bus proxy, some 100 MB).
        // Each view keeps its own content manager, so a message still names its own window.
        WebKitWebView* related = windows.empty() ? nullptr : windows.begin()->second->view;
        win->view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                           "user-content-manager", win->content, nullptr)
                                            : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                           "user-content-manager", win->content, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(win->view);
        // Developer tools only when VOXTREL_DEVTOOLS is set in the environment, whatever its
        // value.
        webkit_settings_set_enable_developer_extras(settings, getenv("VOXTREL_DEVTOOLS") != nullptr);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        if (o.transparent) {
            GdkRGBA clear = {0, 0, 0, 0};
            webkit_web_view_set_background_color(win->view, &clear);
        }
        g_signal_connect(win->view, "decide-policy", G_CALLBACK(on_decide_policy), win.get());
        g_signal_connect(win->view, "create", G_CALLBACK(on_create), win.get());
        g_signal_connect(win->view, "permission-request", G_CALLBACK(on_permission), win.get());
        g_signal_connect(win->view, "load-changed", G_CALLBACK(on_load_changed), win.get());
        g_signal_connect(win->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), win.get());
        gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(win->view));
        g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), win.get());
        g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), win.get());

        // An empty url loads index.html.
        std::string url = config.page_scheme + "://localhost/" + (o.url.empty() ? "index.html" : o.url);
        webkit_web_view_load_uri(win->view, url.c_str());
        gtk_widget_show(GTK_WIDGET(win->view));
        if (o.visible) {
            if (o.focusable) gtk_window_present(GTK_WINDOW(w));
            else gtk_widget_show(w);
        } else {
            gtk_widget_realize(w);  // a native handle exists before the first show
        }
        {
            std::lock_guard<std::mutex> l(labels_mutex);
            labels.insert(o.label);
        }
        windows[o.label] = std::move(win);
        // A newly shown window can cover the overlays, so they are raised again.
        if (o.visible) keep_overlays_on_top();
        return {};
    }

    Window* find(const std::string& label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    void eval_in(Window& win, const std::string& script) {
        webkit_web_view_evaluate_javascript(win.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    // JSON-encodes the event name and the payload. "state" with {"a":1} becomes
    // window.__voxtrelIpc && window.__voxtrelIpc.event("state", {"a":1}); which does nothing on a
    // page without __voxtrelIpc.
    static std::string event_script(const std::string& event, const Json& payload) {
        return "window.__voxtrelIpc && window.__voxtrelIpc.event(" + to_js(Json(event)) + ", " + to_js(payload) + ");";
    }

    // ---- application lifecycle --------------------------------------------------------------

    static void on_startup(GApplication*, gpointer data) {
        support::guarded("shell: start-up", [&] { static_cast<Impl*>(data)->startup(); });
    }

    // Runs once in the primary instance. It prepares storage, the web context and the page scheme,
    // then creates the configured windows and calls setup. A window that cannot be created is
    // logged, and the others are still created.
    void startup() {
        started = true;
        if (config.before_webviews) config.before_webviews();
        g_application_hold(G_APPLICATION(app));  // hidden windows and the tray keep the app alive
        // Made 0700 before WebKit writes there: it makes its files with the process's mask (0644
        // under the usual 022), and inside this folder nobody else reaches them.
        if (auto made = support::make_private_folder(config.website_data_dir); !made)
            support::log_line("shell: cannot create the page's storage folder " + config.website_data_dir.string() +
                              ": " + made.error());
        std::string data_dir = config.website_data_dir.string();
        std::string cache_dir = (config.website_data_dir / "cache").string();
        WebKitWebsiteDataManager* data = WEBKIT_WEBSITE_DATA_MANAGER(
            g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                         "base-cache-directory", cache_dir.c_str(), nullptr));
        context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
        g_object_unref(data);
        webkit_web_context_set_sandbox_enabled(context, config.sandbox);
        // The document-viewer model keeps WebKit's in-memory caches small.
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(context, config.page_scheme.c_str(), serve, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        // Secure and CORS-enabled, so the page's own scheme counts as a secure origin for its
        // fetches and APIs.
        webkit_security_manager_register_uri_scheme_as_secure(security, config.page_scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config.page_scheme.c_str());

        // Handled by GLib on the main loop, so a termination signal exits through exit() on the
        // main thread like any other quit.
        g_unix_signal_add(SIGTERM, on_terminate, this);
        g_unix_signal_add(SIGINT, on_terminate, this);

        for (const auto& options : config.windows)
            if (auto created = create(options); !created)
                support::log_line("shell: cannot create window " + options.label + ": " + created.error());
        if (config.setup) config.setup(self);
    }

    static gboolean on_terminate(gpointer data) {
        support::guarded("shell: termination signal", [&] { static_cast<Impl*>(data)->self->exit(0); });
        // The source stays, so a second signal also calls exit; the exit handlers still run only
        // once.
        return G_SOURCE_CONTINUE;
    }

    // Acts only when a window labelled "main" exists.
    void bring_main_forward() {
        if (Window* main = find("main")) {
            gtk_widget_show(main->widget);
            gtk_window_present(GTK_WINDOW(main->widget));
            keep_overlays_on_top();
        }
    }

    // Presenting a window raises it. A window manager keeps the always-on-top windows above it
    // all the same; without one the X server stacks them under it until they are raised again,
    // so every window shown is followed by raising the overlays that are mapped.
    void keep_overlays_on_top() {
        // Raises each mapped always-on-top window, in label order.
        for (auto& [label, win] : windows) {
            if (!win->options.always_on_top || !gtk_widget_get_mapped(win->widget)) continue;
            if (GdkWindow* shown = gtk_widget_get_window(win->widget)) gdk_window_raise(shown);
        }
    }

    static void on_activate(GApplication*, gpointer data) {
        support::guarded("shell: activation", [&] { static_cast<Impl*>(data)->bring_main_forward(); });
    }

    static void on_open(GApplication*, gpointer files, gint count, gchar*, gpointer data) {
        support::guarded("shell: opening links", [&] { open_links(static_cast<Impl*>(data), files, count); });
    }

    // A deep link is an argument beginning "<scheme>:". With scheme "app", "app:open" is passed
    // on, while a file path or https URL is only logged. With no scheme configured, every argument
    // is ignored. The main window comes forward either way.
    static void open_links(Impl* impl, gpointer files, gint count) {
        auto** list = static_cast<GFile**>(files);
        for (gint i = 0; i < count; ++i) {
            char* raw = g_file_get_uri(list[i]);
            std::string uri = raw ? raw : "";
            g_free(raw);
            std::string prefix = impl->config.deep_link_scheme + ":";
            if (!impl->config.deep_link_scheme.empty() && starts_with(uri, prefix)) {
                support::log_line("shell: deep link " + support::quoted_for_log(uri));
                if (impl->config.deep_link) impl->config.deep_link(uri);
            } else {
                support::log_line("shell: ignored an argument that is not a " + impl->config.deep_link_scheme +
                                  " link: " + support::quoted_for_log(uri));
            }
        }
        impl->bring_main_forward();
    }

    // Runs the handlers at most once. They are copied under the lock and called without it, so a
    // handler may register another one or call exit without deadlocking.
    void run_exit_handlers() {
        std::vector<std::function<void()>> handlers;
        {
            std::lock_guard<std::mutex> l(exit_mutex);
            if (exit_handlers_ran) return;
            exit_handlers_ran = true;
            handlers = exit_handlers;
        }
        for (auto& h : handlers) h();
    }

    void quit(int code) {
        exit_code = code;
        run_exit_handlers();
        // Close the pages first so WebKit's processes end with the app.
        for (auto& [label, win] : windows)
            if (win->widget) gtk_widget_hide(win->widget);
        // Quitting ends g_application_run, and run() continues from there.
        if (app) g_application_quit(G_APPLICATION(app));
    }
};

// The main thread is recorded here and again in run(). The executable path is read now, before any
// update can replace the file; "/proc/self/exe" is the fallback when the link cannot be read.
GtkShell::GtkShell(ShellConfig config) : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->config = std::move(config);
    impl_->main_thread = std::this_thread::get_id();
    std::error_code ec;
    impl_->executable_path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) impl_->executable_path = "/proc/self/exe";
}

GtkShell::~GtkShell() {
    // Windows already destroyed were removed by forget(), which releases their content managers
    // itself, so nothing here is released twice.
    for (auto& [label, win] : impl_->windows)
        if (win->content) g_object_unref(win->content);
    impl_->windows.clear();
    if (impl_->app) g_object_unref(impl_->app);
}

namespace {
// HANDLES_OPEN delivers command-line arguments to the "open" signal. Without NON_UNIQUE, a second
// launch hands its arguments to the running instance, and its own startup never runs.
constexpr GApplicationFlags kApplicationFlags = G_APPLICATION_HANDLES_OPEN;
}  // namespace

int GtkShell::run(int argc, char** argv) {
    impl_->main_thread = std::this_thread::get_id();
    // Copied so the arguments can still be passed to execve for a relaunch.
    std::vector<std::string> args(argv, argv + argc);
    impl_->app = gtk_application_new(impl_->config.application_id.c_str(), kApplicationFlags);
    g_signal_connect(impl_->app, "startup", G_CALLBACK(Impl::on_startup), impl_.get());
    g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::on_activate), impl_.get());
    g_signal_connect(impl_->app, "open", G_CALLBACK(Impl::on_open), impl_.get());
    int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
    // Without a local startup there are no windows or handlers to wind down.
    if (!impl_->started) return status;  // a second start handed over to the running instance
    impl_->run_exit_handlers();          // whatever ended the loop, the handlers run once
    std::vector<GtkWidget*> widgets;
    // Collected first: destroying a widget reaches forget(), which erases map entries while this
    // loop would still be walking them.
    for (auto& [label, win] : impl_->windows) widgets.push_back(win->widget);
    for (GtkWidget* w : widgets) gtk_widget_destroy(w);
    if (impl_->relaunch) {
        // Give up the single-instance name before the new image asks for it.
        g_object_unref(impl_->app);
        // Nulled so the destructor does not release the application again if execve fails.
        impl_->app = nullptr;
        std::vector<char*> cargs;
        for (auto& a : args) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        // The new image is started as the user started this one: a variable set here for the
        // web processes would read there as the user's own.
        std::vector<std::string> env = support::user_environment();
        // Replaces the process on success; only a failure returns, and it is logged before the
        // exit code is returned.
        execve(impl_->executable_path.c_str(), cargs.data(), support::environment_block(env).data());
        support::log_line("shell: relaunch failed: " + std::string(std::strerror(errno)));
    }
    // A nonzero status from the loop wins; otherwise exit(3) makes run return 3.
    return status != 0 ? status : impl_->exit_code;
}

// The script is built on the calling thread and then evaluated in every window on the main thread.
void GtkShell::emit(const std::string& event, const Json& payload) {
    std::string script = Impl::event_script(event, payload);
    run_on_main([this, script] {
        for (auto& [label, win] : impl_->windows) impl_->eval_in(*win, script);
    });
}

void GtkShell::emit_to(const std::string& window, const std::string& event, const Json& payload) {
    std::string script = Impl::event_script(event, payload);
    run_on_main([this, window, script] {
        // A window gone by the time the main thread runs this receives nothing.
        if (Window* win = impl_->find(window)) impl_->eval_in(*win, script);
    });
}

support::Status GtkShell::eval(const std::string& window, const std::string& script) {
    // Checked through the label set so any thread can ask. A window closed before the main thread
    // runs the script still yields success, but the script goes nowhere.
    if (!has_window(window)) return support::err("window " + window + " not found");
    run_on_main([this, window, script] {
        if (Window* win = impl_->find(window)) impl_->eval_in(*win, script);
    });
    return {};
}

bool GtkShell::is_main_thread() { return std::this_thread::get_id() == impl_->main_thread; }

// On the main thread the closure runs before this returns; from other threads it is queued.
void GtkShell::run_on_main(std::function<void()> fn) {
    if (is_main_thread()) {
        fn();
        return;
    }
    post_main(std::move(fn));
}

// Always queues, even on the main thread. The closure is boxed on the heap, and the destroy
// function frees it after it runs or when the source is removed unrun.
void GtkShell::post_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            support::guarded("shell: main-thread task", [p] { (*static_cast<std::function<void()>*>(p))(); });
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool GtkShell::has_window(const std::string& label) {
    std::lock_guard<std::mutex> l(impl_->labels_mutex);
    return impl_->labels.count(label) > 0;
}

support::Status GtkShell::create_window(const WindowOptions& options) {
    // Every GTK and map access in create() needs the main thread, so other threads get an error
    // instead.
    if (!is_main_thread()) return support::err("windows are created on the main thread");
    return impl_->create(options);
}

support::Status GtkShell::show_window(const std::string& label) {
    // find() reads the map that only the main thread keeps, so this and the following window calls
    // expect the main thread.
    Window* win = impl_->find(label);
    if (!win) return support::err("window " + label + " not found");
    gtk_widget_show(win->widget);
    if (win->options.focusable) {
        gtk_window_present(GTK_WINDOW(win->widget));
    } else if (GdkWindow* shown = gtk_widget_get_window(win->widget)) {
        // A window that stays mapped (the idle pill) is not raised by showing it again.
        gdk_window_raise(shown);
    }
    impl_->keep_overlays_on_top();
    return {};
}

support::Status GtkShell::hide_window(const std::string& label) {
    Window* win = impl_->find(label);
    if (!win) return support::err("window " + label + " not found");
    gtk_widget_hide(win->widget);
    return {};
}

support::Status GtkShell::focus_window(const std::string& label) {
    Window* win = impl_->find(label);
    if (!win) return support::err("window " + label + " not found");
    // A window that does not take focus is refused rather than presented.
    if (!win->options.focusable) return support::err("window " + label + " does not take the focus");
    gtk_window_present(GTK_WINDOW(win->widget));
    if (GdkWindow* gdk = gtk_widget_get_window(win->widget)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
    impl_->keep_overlays_on_top();
    return {};
}

support::Status GtkShell::set_window_position(const std::string& label, Position position) {
    Window* win = impl_->find(label);
    if (!win) return support::err("window " + label + " not found");
    // Takes the top-left corner on the root window, as to_window_position produces it.
    gtk_window_move(GTK_WINDOW(win->widget), position.x, position.y);
    return {};
}

bool GtkShell::is_window_visible(const std::string& label) {
    Window* win = impl_->find(label);
    return win && gtk_widget_get_visible(win->widget);
}

unsigned long GtkShell::native_handle(const std::string& label) {
    Window* win = impl_->find(label);
    if (!win) return 0;
    return x11_window_id(gtk_widget_get_window(win->widget));
}

void GtkShell::on_window_event(const std::string& label, std::function<bool(WindowEvent)> handler) {
    // A handler for an unknown label is dropped without an error.
    if (Window* win = impl_->find(label)) win->handler = std::move(handler);
}

void GtkShell::on_exit(std::function<void()> handler) {
    std::lock_guard<std::mutex> l(impl_->exit_mutex);
    impl_->exit_handlers.push_back(std::move(handler));
}

void GtkShell::exit(int code) {
    // From another thread, the exit is re-posted so quit() always runs on the main thread.
    if (!is_main_thread()) {
        post_main([this, code] { exit(code); });
        return;
    }
    impl_->quit(code);
}

void GtkShell::relaunch() {
    // Set first: run() reads it after the loop ends to decide whether to execute the program
    // again.
    impl_->relaunch = true;
    exit(0);
}

}  // namespace voxtrel::platform
