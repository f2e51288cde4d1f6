#pragma once
// The desktop shell the backend runs in: windows with one webview each, events and scripts into
// the page, closures on the main thread, and the application's lifecycle. The GTK + WebKitGTK
// implementation is gtk_shell.cpp; FakeShell (fake_shell.h) records everything for tests.
//
// A `Shell*` is the "application handle" the commands and the hotkey monitor keep.
#include <functional>
#include <optional>
#include <string>

#include "support/json.h"

#include "support/result.h"

namespace voxtrel::platform {

struct WindowOptions {
    std::string label;  // "main", "pill"
    std::string url;    // page path inside the app, "index.html" or "index.html?view=pill"
    std::string title;
    int width = 0, height = 0;
    bool visible = true;
    bool decorated = true;
    bool resizable = true;
    bool transparent = false;    // RGBA visual, transparent webview background
    bool always_on_top = false;  // also over full-screen windows
    bool skip_taskbar = false;
    bool focusable = true;       // false: never takes the keyboard focus
    bool click_through = false;  // empty input shape: the mouse reaches the window below
    // Where no compositing manager runs (a transparent window would show black wherever its page
    // draws nothing), the window shows only the boxes its page reports; see window_shape.h.
    bool shaped_without_compositor = false;
};

struct Position {
    int x = 0, y = 0;  // logical (scaled) pixels, top-left origin of the virtual screen
};

enum class WindowEvent { close_requested };

class Shell {
public:
    virtual ~Shell() = default;

    // Events and scripts. Emitting to a missing window or before the page listens is no error.
    virtual void emit(const std::string& event, const Json& payload) = 0;
    virtual void emit_to(const std::string& window, const std::string& event, const Json& payload) = 0;
    virtual support::Status eval(const std::string& window, const std::string& script) = 0;

    // Main thread. run_on_main runs inline when already on it, otherwise posts and returns at once.
    virtual bool is_main_thread() = 0;
    virtual void run_on_main(std::function<void()> fn) = 0;
    virtual void post_main(std::function<void()> fn) = 0;

    // Windows (call on the main thread).
    virtual bool has_window(const std::string& label) = 0;
    virtual support::Status create_window(const WindowOptions& options) = 0;
    virtual support::Status show_window(const std::string& label) = 0;
    virtual support::Status hide_window(const std::string& label) = 0;
    virtual support::Status focus_window(const std::string& label) = 0;
    virtual support::Status set_window_position(const std::string& label, Position position) = 0;
    virtual bool is_window_visible(const std::string& label) = 0;
    // Native handle (X11 window id); 0 when the window does not exist or is not realised.
    virtual unsigned long native_handle(const std::string& label) = 0;
    // The handler answers true to cancel the close.
    virtual void on_window_event(const std::string& label, std::function<bool(WindowEvent)> handler) = 0;

    // Lifecycle.
    virtual void on_exit(std::function<void()> handler) = 0;  // the last event before the process ends
    virtual void exit(int code) = 0;                          // runs the exit handlers, ends the loop
    virtual void relaunch() = 0;                              // exit handlers, then re-exec
};

}  // namespace voxtrel::platform
