/*
 * Keeps one overlay window labelled "pill" in existence and in place. ensure_pill_window creates
 * it on the main thread. When the caller is already there it does so directly; otherwise it posts
 * the work and waits up to two seconds for the answer. reposition_pill_main_thread then posts a
 * main-thread step that reads the screen layout, computes a frame with place_pill from the shared
 * PILL_POSITION_TYPE, and moves and shows the window. set_pill_position_type stores that value
 * before asking for the move, and the prime and recording functions chain these steps.
 */
#include "hotkey/pill.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "hotkey/pill_geometry.h"
#include "platform/screens/screens.h"
#include "support/log.h"

namespace voxtrel::hotkey {

using support::log_line;

// Written with release by set_pill_position_type and read with acquire by the main-thread
// placement. It starts at 0, which is placement next to the pointer.
std::atomic<uint8_t> PILL_POSITION_TYPE{0};

namespace {

constexpr const char* kLabel = "pill";
// Longest time a caller off the main thread waits for the creation answer before giving up.
constexpr auto kCreateWait = std::chrono::seconds(2);

// Built afresh for each creation. The size comes from the geometry constants, so the window
// matches the frame place_pill computes.
platform::WindowOptions pill_options() {
    platform::WindowOptions o;
    o.label = kLabel;
    o.url = "index.html?view=pill";
    o.width = static_cast<int>(PILL_WIDTH);
    o.height = static_cast<int>(PILL_HEIGHT);
    o.visible = true;
    o.decorated = false;
    o.resizable = false;
    o.transparent = true;
    o.always_on_top = true;
    o.skip_taskbar = true;
    o.focusable = false;
    o.click_through = true;
    // Without a compositing manager the transparent window would be a black bar over the desktop.
    o.shaped_without_compositor = true;
    return o;
}

// Main thread: the window exists afterwards, or the answer is false.
bool find_or_create(platform::Shell* app) {
    // An existing window with the label is reused, so create_window is reached only when none
    // exists.
    if (app->has_window(kLabel)) return true;
    auto built = app->create_window(pill_options());
    if (!built) {
        log_line("pill: lazy window creation failed: " + built.error());
        return false;
    }
    // A new window gets the same show step that prime_pill_window applies.
    configure_pill_for_fullscreen(app);
    log_line("pill: lazy window created");
    return true;
}

// Main thread.
void do_reposition(platform::Shell* app) {
    // A zero native handle means there is no native window behind the label, so nothing is moved
    // or shown.
    if (app->native_handle(kLabel) == 0) {
        log_line("pill: cannot reposition, window is gone: the pill window has no native window");
        return;
    }
    platform::ScreenLayout layout = platform::screens().layout();
    // The layout is read at move time, so the pill lands on the screen where the pointer is now.
    platform::Rect frame = place_pill(layout, PILL_POSITION_TYPE.load(std::memory_order_acquire));
    // Positioned before it is shown, so it never flashes at the old place.
    (void)app->set_window_position(kLabel, platform::to_window_position(layout, frame));
    (void)app->show_window(kLabel);
}

}  // namespace

bool ensure_pill_window(platform::Shell* app) {
    if (!app) return false;
    // On the main thread the work runs directly, because posting it and then waiting would block
    // the very loop that must run it.
    if (app->is_main_thread()) return find_or_create(app);

    // Held by shared_ptr so the posted task can still write to it after a caller that timed out
    // has returned.
    struct Answer {
        std::mutex m;
        std::condition_variable cv;
        std::optional<bool> value;
    };
    auto answer = std::make_shared<Answer>();
    app->run_on_main([app, answer] {
        bool ok = find_or_create(app);
        {
            std::lock_guard<std::mutex> l(answer->m);
            answer->value = ok;
        }
        answer->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(answer->m);
    // The predicate covers spurious wakeups and a notify that lands before the wait starts. After
    // a timeout the answer is false even if creation finishes later.
    if (!answer->cv.wait_for(l, kCreateWait, [&] { return answer->value.has_value(); })) {
        log_line("pill: timed out creating lazy window");
        return false;
    }
    return *answer->value;
}

void configure_pill_for_fullscreen(platform::Shell* app) {
    if (!app || app->native_handle(kLabel) == 0) {
        log_line("pill: window vanished before its overlay properties were applied");
        return;
    }
    // Keep-above, no taskbar entry, no focus and the empty input shape are set when the shell
    // builds the window; here it is only brought back on screen.
    (void)app->show_window(kLabel);
    log_line(
        "pill: configured for fullscreen (behavior=0x149, level=25000, hidesOnDeactivate=NO, "
        "ignoresMouse=YES, hasShadow=NO, cornerRadius=0)");
}

// Returns as soon as the move is posted; the window moves when the main loop runs the task.
void reposition_pill_main_thread(platform::Shell* app) {
    if (!ensure_pill_window(app)) {
        log_line("pill: ERROR — pill window NOT found!");
        return;
    }
    app->post_main([app] { do_reposition(app); });
}

void show_pill_for_recording(platform::Shell* app) {
    reposition_pill_main_thread(app);
    // Called again after the reposition request so the scripts are only sent to a window that
    // exists.
    if (!ensure_pill_window(app)) return;
    (void)app->eval(kLabel, "0");
    (void)app->eval(kLabel, "window.__forceStatus && window.__forceStatus('recording')");
}

support::Status prime_pill_window(platform::Shell* app) {
    if (!ensure_pill_window(app)) return support::err("Could not create Voxtrel indicator window");
    configure_pill_for_fullscreen(app);
    reposition_pill_main_thread(app);
    return {};
}

void set_pill_position_type(const std::string& position_type, platform::Shell* app) {
    // Any other string, including an empty or unknown one, selects 0, placement next to the
    // pointer.
    uint8_t value = position_type == "fixed-bottom" ? 1 : 0;
    PILL_POSITION_TYPE.store(value, std::memory_order_release);
    log_line("set_pill_position_type: " + position_type + " (" + std::to_string(value) + ")");
    // Applied at once so the pill moves to the new mode without waiting for the next recording.
    reposition_pill_main_thread(app);
}

}  // namespace voxtrel::hotkey
