/*
 * Shows and hides the main window, opens external links, opens the microphone settings pane and
 * records the microphone choice. Every link must pass is_openable_url before the opener sees it. A
 * refused link is logged through printable, so its control bytes cannot break the log line. A new
 * microphone choice is stored in audio_stream first and then announced to the listener, which is
 * kept under its own lock and called outside it.
 */
#include <cctype>
#include <cstdio>
#include <mutex>

#include "audio_stream/microphone.h"
#include "commands/commands.h"
#include "platform/opener/opener.h"
#include "support/log.h"

namespace voxtrel::commands {

namespace {

using support::log_line;

// Control characters in a logged URL would forge log lines.
std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        // Each control byte becomes a percent escape: a newline, 0x0A, is logged as "%0A".
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps bytes above 0x7F valid input for std::tolower.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::mutex LISTENER_LOCK;
std::function<void()> MICROPHONE_LISTENER;

void tell_microphone_choice() {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> l(LISTENER_LOCK);
        listener = MICROPHONE_LISTENER;
    }
    if (listener) listener();
}

}  // namespace

void set_microphone_choice_listener(std::function<void()> listener) {
    std::lock_guard<std::mutex> l(LISTENER_LOCK);
    MICROPHONE_LISTENER = std::move(listener);
}

support::Status show_window(platform::Shell* app) {
    // A null shell or a missing "main" window returns a default Status and changes nothing. A
    // failed show returns before focusing.
    if (!app || !app->has_window("main")) return {};
    if (auto shown = app->show_window("main"); !shown) return shown;
    if (auto focused = app->focus_window("main"); !focused) return focused;
    return {};
}

support::Status hide_window(platform::Shell* app) {
    if (!app || !app->has_window("main")) return {};
    return app->hide_window("main");
}

// Only web and mail links: the page's text must never reach the opener as a file, a program's
// URL scheme or an option.
bool is_openable_url(std::string_view url) {
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return false;  // a real link has its blanks encoded
    }
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // The scheme must start with a letter and continue with letters, digits, '+', '-' or '.', so a
    // leading colon or a scheme like "-x" is refused.
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    std::string scheme = lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (scheme == "http" || scheme == "https") {
        if (rest.substr(0, 2) != "//") return false;
        std::string_view authority = rest.substr(2);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        size_t at = authority.rfind('@');
        std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
        // A bracketed host only needs its closing ']'; what lies between the brackets is not
        // checked.
        if (!host.empty() && host.front() == '[') return host.find(']') != std::string_view::npos;
        host = host.substr(0, host.find(':'));
        return !host.empty();
    }
    // A mailto link needs any text after the colon.
    if (scheme == "mailto") return !rest.empty();
    return false;
}

void open_external_url(const std::string& url) {
    if (!is_openable_url(url)) {
        log_line("commands: refusing to open external URL: " + printable(url) +
                 " (only http, https and mailto links are opened)");
        return;
    }
    // The raw URL can go to the log here because the check has already refused control characters
    // and spaces.
    log_line("commands: opening external URL: " + url);
    platform::opener().open_and_wait(url);
}

void open_mic_settings() { platform::opener().open_settings_pane(platform::SettingsPane::microphone, true); }

void set_selected_microphone(std::optional<std::string> name) {
    log_line("commands: setting selected mic to " +
             (name ? "Some(" + support::quoted_for_log(*name) + ")" : std::string("None")));
    audio_stream::set_selected_mic(std::move(name));
    // The listener takes no argument, so it is called only after set_selected_mic has stored the
    // new choice.
    tell_microphone_choice();
}

dispatch::Answer show_window_command(const dispatch::Call& call) { return dispatch::answer_of(show_window(call.app)); }

dispatch::Answer hide_window_command(const dispatch::Call& call) { return dispatch::answer_of(hide_window(call.app)); }

dispatch::Answer open_external_url_command(const dispatch::Call& call) {
    open_external_url(call.string("url"));
    return Json(nullptr);
}

dispatch::Answer open_mic_settings_command(const dispatch::Call&) {
    open_mic_settings();
    return Json(nullptr);
}

dispatch::Answer set_selected_microphone_command(const dispatch::Call& call) {
    set_selected_microphone(call.optional_string("name"));
    return Json(nullptr);
}

}  // namespace voxtrel::commands
