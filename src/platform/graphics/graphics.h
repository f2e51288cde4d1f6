#pragma once
// What the webviews draw with. WebKit composites its pages through OpenGL; with no GPU (a virtual
// machine, a remote desktop, Xvfb, a laptop without its driver) Mesa emulates that GL on the CPU,
// and every frame of the pages' animations costs CPU time.
// egl_graphics.cpp asks EGL on the X display, as WebKit does; FakeGraphics (fake_graphics.h)
// answers what it was given.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace voxtrel::platform {

class Graphics {
public:
    virtual ~Graphics() = default;
    // Starts the question in the background, so that its answer comes while the caller goes on
    // with other work; the next gl_renderer() takes it. EGL's is asked in a forked child (see
    // support/child_answer.h): call it while no other thread can hold a lock the child would need.
    virtual void start_gl_renderer() {}
    // The GL_RENDERER text of the OpenGL ES implementation on the display ("llvmpipe (LLVM 15.0.6,
    // 256 bits)", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)"), or why there is none: the answer of
    // the question started, or of one asked now.
    virtual support::Result<std::string> gl_renderer() = 0;
};

// The process-wide source: EGL unless a test installed another (nullptr restores it).
Graphics& graphics();
void set_graphics(std::shared_ptr<Graphics> replacement);

// The Linux implementation: EGL on the X11 display of $DISPLAY, asked in a child that has `limit`
// to answer. The default is what the start waits at most; a start on a machine too busy to answer
// in time keeps WebKit's default drawing, and its log line says why. Mesa's check costs about half
// a second of CPU, and took two seconds with four runnable threads for each core: five leave room.
constexpr std::chrono::milliseconds kRendererCheckLimit{5000};
std::shared_ptr<Graphics> make_egl_graphics(std::chrono::milliseconds limit = kRendererCheckLimit);

// Mesa's CPU renderers: llvmpipe, softpipe, swrast (also inside longer names, any letter case).
bool is_software_renderer(std::string_view renderer);

struct DrawingPath {
    bool software_gl = false;  // GL on the CPU: Mesa draws in WebKit's threads, without its pool
    std::string reason;        // for the start-up log line
};

// The webviews' drawing path for the renderer found. `override_value` is the user's
// VOXTREL_DRAWING_PATH: "software" or "default" wins over the renderer; anything else is ignored,
// and the reason says so. No renderer at all (no EGL, no context, a check that crashed or hung)
// keeps WebKit's default: WebKit finds none either and draws without GL by itself.
DrawingPath choose_drawing_path(const support::Result<std::string>& renderer, std::string_view override_value);

// The path for the webviews of this process: VOXTREL_DRAWING_PATH's value ("" when unset) decides
// alone when it is "software" or "default"; otherwise graphics() is asked for the renderer.
// start_webview_drawing_check asks early, where the value leaves the choice to the renderer.
void start_webview_drawing_check(std::string_view override_value);
DrawingPath webview_drawing_path(std::string_view override_value);

}  // namespace voxtrel::platform
