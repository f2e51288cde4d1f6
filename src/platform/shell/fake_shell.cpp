/*
 * Implements the test shell. Each override records into containers under one mutex, and nothing is
 * drawn. Windows are map entries with a visible flag, a position and a show count. Closures from
 * post_main wait in a queue until run_posted(). exit() and request_close() call the registered
 * handlers after releasing the mutex, so a handler may call back into the shell without
 * deadlocking on it.
 */
#include "platform/shell/fake_shell.h"

namespace voxtrel::platform {

void FakeShell::emit(const std::string& event, const Json& payload) {
    std::lock_guard<std::mutex> l(mutex_);
    // An empty window name marks a broadcast, in the same list where emit_to records its target.
    emitted_.push_back({"", event, payload});
}

void FakeShell::emit_to(const std::string& window, const std::string& event, const Json& payload) {
    std::lock_guard<std::mutex> l(mutex_);
    emitted_.push_back({window, event, payload});
}

support::Status FakeShell::eval(const std::string& window, const std::string& script) {
    std::lock_guard<std::mutex> l(mutex_);
    // A script for a window that does not exist fails and is not recorded.
    if (!windows_.count(window)) return support::err("window " + window + " not found");
    scripts_.emplace_back(window, script);
    return {};
}

void FakeShell::post_main(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mutex_);
    posted_.push_back(std::move(fn));
}

bool FakeShell::has_window(const std::string& label) {
    std::lock_guard<std::mutex> l(mutex_);
    return windows_.count(label) > 0;
}

support::Status FakeShell::create_window(const WindowOptions& options) {
    std::lock_guard<std::mutex> l(mutex_);
    // A duplicate label is rejected, and the first window stays as it was.
    if (windows_.count(options.label))
        return support::err("a window with label `" + options.label + "` already exists");
    FakeWindow w;
    w.options = options;
    w.visible = options.visible;
    windows_[options.label] = w;
    return {};
}

support::Status FakeShell::show_window(const std::string& label) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return support::err("window " + label + " not found");
    it->second.visible = true;
    // Counts every show, including one of a window that is already visible, so tests can tell
    // repeated shows apart.
    ++it->second.show_count;
    return {};
}

support::Status FakeShell::hide_window(const std::string& label) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return support::err("window " + label + " not found");
    it->second.visible = false;
    return {};
}

support::Status FakeShell::focus_window(const std::string& label) {
    std::lock_guard<std::mutex> l(mutex_);
    // Only checks that the window exists; focus itself is not modelled.
    if (!windows_.count(label)) return support::err("window " + label + " not found");
    return {};
}

support::Status FakeShell::set_window_position(const std::string& label, Position position) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return support::err("window " + label + " not found");
    it->second.position = position;
    return {};
}

bool FakeShell::is_window_visible(const std::string& label) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = windows_.find(label);
    return it != windows_.end() && it->second.visible;
}

// 1 stands for any existing window and 0 for none, so tests can only tell existence from the
// handle.
unsigned long FakeShell::native_handle(const std::string& label) { return has_window(label) ? 1 : 0; }

void FakeShell::on_window_event(const std::string& label, std::function<bool(WindowEvent)> handler) {
    std::lock_guard<std::mutex> l(mutex_);
    // One handler per label; a later registration replaces the earlier one.
    window_handlers_[label] = std::move(handler);
}

void FakeShell::on_exit(std::function<void()> handler) {
    std::lock_guard<std::mutex> l(mutex_);
    exit_handlers_.push_back(std::move(handler));
}

void FakeShell::exit(int code) {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard<std::mutex> l(mutex_);
        // Copied under the lock and run outside it. Each call of exit runs every handler again and
        // overwrites exit_code.
        handlers = exit_handlers_;
        exit_code = code;
    }
    for (auto& h : handlers) h();
}

void FakeShell::relaunch() {
    // Set before exit, so exit handlers already see it.
    relaunched = true;
    exit(0);
}

std::vector<FakeShell::Emitted> FakeShell::emitted() {
    std::lock_guard<std::mutex> l(mutex_);
    return emitted_;
}

std::vector<std::string> FakeShell::event_names() {
    std::lock_guard<std::mutex> l(mutex_);
    std::vector<std::string> names;
    for (auto& e : emitted_) names.push_back(e.event);
    return names;
}

std::vector<std::pair<std::string, std::string>> FakeShell::scripts() {
    std::lock_guard<std::mutex> l(mutex_);
    return scripts_;
}

size_t FakeShell::run_posted() {
    size_t n = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> l(mutex_);
            // Each closure is taken under the lock and run without it. Closures posted while
            // running are therefore picked up in the same call and included in the count.
            if (posted_.empty()) return n;
            fn = std::move(posted_.front());
            posted_.pop_front();
        }
        fn();
        ++n;
    }
}

bool FakeShell::request_close(const std::string& label) {
    std::function<bool(WindowEvent)> handler;
    {
        std::lock_guard<std::mutex> l(mutex_);
        auto it = window_handlers_.find(label);
        if (it != window_handlers_.end()) handler = it->second;
    }
    // With no handler registered, the close goes ahead.
    bool cancelled = handler && handler(WindowEvent::close_requested);
    if (!cancelled) {
        std::lock_guard<std::mutex> l(mutex_);
        // A cancelled close keeps the window. Otherwise the window disappears, but its handler
        // stays registered.
        windows_.erase(label);
    }
    return cancelled;
}

std::optional<FakeShell::FakeWindow> FakeShell::window(const std::string& label) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

}  // namespace voxtrel::platform
