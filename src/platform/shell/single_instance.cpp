// The single-instance question of a start, before any work of its own. Everything that touches the
// session bus runs in a forked child with a deadline: a bus that never answers, or a running
// instance that is stopped or busy, holds up only that child, and this process stays without the
// bus's threads until it knows whether it is the instance (and which environment its web
// processes need).
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/child_answer.h"
#include "platform/shell/gtk_shell.h"
#include "support/environment.h"
#include "support/log.h"

namespace voxtrel::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The bus's handshake; a bus that has not finished it by then does not answer.
constexpr milliseconds kBusConnectLimit{2500};
// How long a running instance's bus thread has to answer a ping: it answers without its main
// thread, so a process that does not is stopped or hung, however busy it is.
constexpr milliseconds kPingLimit{1500};
// The whole question, in the child; the parent stops a child that has not answered by
// kHandOverLimit (gtk_shell.h).
constexpr milliseconds kAnswerWithin{4500};

// ---- in the child ------------------------------------------------------------------------------

struct Pending {
    GAsyncResult* result = nullptr;
};

void keep_result(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// Runs the child's own main context until `done` holds or `deadline` has passed.
bool run_until(GMainContext* context, Clock::time_point deadline, const std::function<bool()>& done) {
    while (!done()) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        GSource* wake = g_timeout_source_new(static_cast<guint>(left) + 1);
        g_source_set_callback(wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(wake, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(wake);
        g_source_unref(wake);
    }
    return true;
}

int timeout_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 1 ? static_cast<int>(left) : 1;
}

std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// A call to the bus daemon itself; nothing when it did not answer in time, `failure` saying why.
GVariant* ask_daemon(GDBusConnection* bus, GMainContext* context, const char* method, GVariant* args,
                     const char* reply_type, Clock::time_point deadline, std::string* failure) {
    Pending pending;
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
                           G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(deadline),
                           nullptr, keep_result, &pending);
    if (!run_until(context, deadline + milliseconds(100), [&] { return pending.result != nullptr; })) {
        *failure = "timeout";
        return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(bus, pending.result, &error);
    g_object_unref(pending.result);
    if (!reply) {
        const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        *failure = timed_out ? "timeout" : take_error(error);
        if (timed_out) g_error_free(error);
    }
    return reply;
}

std::string program_of(const std::string& pid) {
    char buffer[4096];
    const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    std::string path(buffer, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";  // replaced by an update since it started
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// What GApplication's own object path for `id` is: "/" and the id with '.' as '/', '-' as '_'.
std::string object_path_of(const std::string& id) {
    std::string path = "/" + id;
    for (char& c : path) c = c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

GVariant* platform_data() {
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
    // The launch's start-up token lets the running instance's window come forward.
    if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id && *id)
        g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(id));
    if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN"); token && *token)
        g_variant_builder_add(&data, "{sv}", "activation-token", g_variant_new_string(token));
    return g_variant_builder_end(&data);
}

// The answer is one line: a word, then what it needs.
//   free                      no instance: this process becomes it
//   handed                    the running instance took the arguments
//   busy <pid>                its bus thread answers, its main thread did not in time
//   silent <pid>              it does not answer at all
//   refused <pid> <why>       it answered the hand-over with an error
//   other <pid> <program>     the name belongs to a program that is not this one
//   no-bus <why>              the session bus cannot be reached
//   silent-bus <why>          the session bus does not answer
support::Result<std::string> ask_the_bus(const std::string& id, const std::vector<std::string>& arguments) {
    const auto started = Clock::now();
    const auto overall = started + kAnswerWithin;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);

    Pending connected;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, keep_result, &connected);
    if (!run_until(context, started + kBusConnectLimit, [&] { return connected.result != nullptr; }))
        return std::string("silent-bus it gave no answer within 2.5 s");
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(connected.result, &error);
    if (!bus) return "no-bus " + take_error(error);

    std::string failure;
    GVariant* owned = ask_daemon(bus, context, "NameHasOwner", g_variant_new("(s)", id.c_str()), "(b)",
                                 started + kBusConnectLimit, &failure);
    if (!owned) return (failure == "timeout" ? "silent-bus its daemon gave no answer" : "no-bus " + failure);
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    if (!has_owner) return std::string("free");

    std::string pid = "0";
    if (GVariant* reply = ask_daemon(bus, context, "GetConnectionUnixProcessID", g_variant_new("(s)", id.c_str()),
                                     "(u)", started + kBusConnectLimit, &failure)) {
        guint32 number = 0;
        g_variant_get(reply, "(u)", &number);
        g_variant_unref(reply);
        pid = std::to_string(number);
    }
    const std::string owner = pid == "0" ? "" : program_of(pid);
    if (!owner.empty() && base_name(owner) != base_name(program_of("self"))) return "other " + pid + " " + owner;

    // The hand-over goes first and the ping after it: a ping answered means the instance's bus
    // thread has read the hand-over too, and its main thread runs it once it is free.
    const std::string path = object_path_of(id);
    Pending opened;
    GVariant* call_args;
    const char* method;
    if (arguments.empty()) {
        method = "Activate";
        call_args = g_variant_new("(@a{sv})", platform_data());
    } else {
        method = "Open";
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE_STRING_ARRAY);
        for (const std::string& argument : arguments) {
            // As GApplication reads its own command line: a URI stays one, a path becomes file://.
            GFile* file = g_file_new_for_commandline_arg(argument.c_str());
            char* uri = g_file_get_uri(file);
            g_variant_builder_add(&uris, "s", uri);
            g_free(uri);
            g_object_unref(file);
        }
        call_args = g_variant_new("(as@a{sv})", &uris, platform_data());
    }
    g_dbus_connection_call(bus, id.c_str(), path.c_str(), "org.freedesktop.Application", method, call_args, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(overall), nullptr, keep_result, &opened);
    Pending pinged;
    g_dbus_connection_call(bus, id.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(kPingLimit.count()), nullptr,
                           keep_result, &pinged);

    auto opened_answer = [&]() -> std::string {
        GError* open_error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(bus, opened.result, &open_error);
        if (reply) {
            g_variant_unref(reply);
            return "handed";
        }
        // The instance ended meanwhile: this process takes its place.
        if (g_error_matches(open_error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
            g_error_matches(open_error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
            g_error_free(open_error);
            return "free";
        }
        if (g_error_matches(open_error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            g_error_free(open_error);
            return "busy " + pid;
        }
        return "refused " + pid + " " + take_error(open_error);
    };
    run_until(context, overall, [&] { return opened.result || pinged.result; });
    if (opened.result) return opened_answer();
    if (!pinged.result) return "silent " + pid;
    GError* ping_error = nullptr;
    GVariant* pong = g_dbus_connection_call_finish(bus, pinged.result, &ping_error);
    if (!pong) {
        g_error_free(ping_error);
        return "silent " + pid;
    }
    g_variant_unref(pong);
    run_until(context, overall, [&] { return opened.result != nullptr; });
    return opened.result ? opened_answer() : "busy " + pid;
}

// ---- in this process -----------------------------------------------------------------------------

// The state letter of /proc/<pid>/stat: 'T' stopped by a signal, 't' held by a debugger.
char process_state(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

void say(const std::string& line) {
    std::fputs(("voxtrel: " + line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

std::string process_text(const std::string& pid) { return pid == "0" ? "process unknown" : "process " + pid; }

}  // namespace

std::optional<int> hand_over_to_running_instance(const std::string& application_id, int* argc, char*** argv) {
    // GTK's own options (--display, --class, ...) are GTK's, for this start or the instance's.
    gtk_parse_args(argc, argv);
    std::vector<std::string> arguments;
    bool options_ended = false;
    for (int i = 1; i < *argc; ++i) {
        const std::string argument = (*argv)[i];
        if (!options_ended && argument == "--") {
            options_ended = true;
        } else if (!options_ended && argument.size() > 1 && argument[0] == '-') {
            if (argument == "--help" || argument == "-h") {
                std::fputs("Usage: voxtrel [voxtrel://LINK...]\n", stdout);
                return 0;
            }
            say("unknown option " + support::quoted_for_log(argument) + "; Voxtrel takes only voxtrel:// links");
            return 1;
        } else {
            arguments.push_back(argument);
        }
    }
    if (!g_application_id_is_valid(application_id.c_str())) return std::nullopt;

    auto answer = support::answer_from_child([&] { return ask_the_bus(application_id, arguments); }, kHandOverLimit);
    // A question that failed on its own (it crashed, or outlived its limit) is taken as a bus that
    // does not answer: running without the bus cannot hang.
    std::string line = answer ? *answer : "silent-bus the question failed: " + answer.error();
    const size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const std::string pid = rest.substr(0, rest.find(' '));
    const std::string detail = rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
    const std::string what = arguments.empty() ? "shows its window" : "opens the link";

    if (word == "free") return std::nullopt;
    if (word == "handed") return 0;
    if (word == "busy") {
        say("Voxtrel is already running (" + process_text(pid) + ") but is busy and did not answer in time; it " +
            what + " once it is free. If nothing happens, start Voxtrel again in a moment.");
        return 1;
    }
    if (word == "silent") {
        const char state = process_state(pid);
        std::string line_text = "Voxtrel is already running (" + process_text(pid) + ") but does not answer; ";
        if (state == 'T' || state == 't') {
            line_text += "it is stopped. Resume it with `kill -CONT " + pid + "` (it then " + what +
                         "), or end it with `kill " + pid + "` and start Voxtrel again.";
        } else {
            line_text += "it may be hung. End it with `kill " + pid + "` (or `kill -9 " + pid +
                         "`) and start Voxtrel again.";
        }
        say(line_text);
        return 1;
    }
    if (word == "refused") {
        say("Voxtrel is already running (" + process_text(pid) + ") but refused this start's request: " +
            support::quoted_for_log(detail));
        return 1;
    }
    if (word == "other") {
        say("another program owns the session bus name " + application_id + " (" + process_text(pid) + ", " +
            support::quoted_for_log(detail) + "), so Voxtrel cannot start. End that program, then start Voxtrel again.");
        return 1;
    }
    // The bus cannot be used: this process runs without it, and so do its web processes (WebKit's
    // sandbox would otherwise start its bus proxy on an address that fails, and abort). An empty
    // address fails at once wherever it is read; the programs the app starts get the user's.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string where = address ? "at " + support::quoted_for_log(address) : "(no address set)";
    const std::string why = word == "silent-bus" ? "does not answer (" + rest + ")" : "cannot be reached (" + rest + ")";
    support::log_line("shell: the session bus " + where + " " + why +
                      "; running without it: no tray item, and a second start runs beside this one");
    support::replace_for_web_processes("DBUS_SESSION_BUS_ADDRESS", "");
    return std::nullopt;
}

}  // namespace voxtrel::platform
