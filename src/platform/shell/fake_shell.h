/*
 * Declares the test double of Shell and its inspection side. Shell calls land in private
 * containers guarded by mutex_, and a test reads them back as copies through emitted(), scripts()
 * and window(). Tests drive queued main-thread work with run_posted() and simulate the user
 * closing a window with request_close(). is_main_thread() always answers true, so code that checks
 * it takes its main-thread path.
 */
#pragma once
// Shell for tests: records events, scripts and window calls; "main thread" closures run inline
// (run_on_main) or queue until run_posted() (post_main).
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/shell/shell.h"

namespace voxtrel::platform {

class FakeShell : public Shell {
public:
    struct Emitted {
        std::string window;  // empty: all windows
        std::string event;
        Json payload;
    };
    // A window as the fake keeps it: the options it was created with, plus what later calls have
    // changed.
    struct FakeWindow {
        WindowOptions options;
        bool visible = false;
        Position position;
        // Incremented by each successful show_window call.
        int show_count = 0;
    };

    void emit(const std::string& event, const Json& payload) override;
    void emit_to(const std::string& window, const std::string& event, const Json& payload) override;
    support::Status eval(const std::string& window, const std::string& script) override;
    bool is_main_thread() override { return true; }
    void run_on_main(std::function<void()> fn) override { fn(); }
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

    // Test side.
    std::vector<Emitted> emitted();  // copy, in order
    std::vector<std::string> event_names();
    std::vector<std::pair<std::string, std::string>> scripts();  // (window, script)
    size_t run_posted();                                         // runs queued post_main closures
    bool request_close(const std::string& label);                // true when the handler cancelled it
    std::optional<FakeWindow> window(const std::string& label);
    // Set by exit(); empty until then. A test may read it without the mutex only once no exit can
    // race.
    std::optional<int> exit_code;
    bool relaunched = false;

private:
    std::mutex mutex_;
    std::vector<Emitted> emitted_;
    std::vector<std::pair<std::string, std::string>> scripts_;
    // A deque, because run_posted() takes from the front while post_main() adds at the back.
    std::deque<std::function<void()>> posted_;
    std::map<std::string, FakeWindow> windows_;
    // Kept apart from windows_, so a handler can be registered for a label with or without its
    // window.
    std::map<std::string, std::function<bool(WindowEvent)>> window_handlers_;
    std::vector<std::function<void()>> exit_handlers_;
};

}  // namespace voxtrel::platform
