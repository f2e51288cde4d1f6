#pragma once
// What the webviews draw with. WebKit composites its pages through OpenGL; with no GPU (a virtual
// machine, a remote desktop, Xvfb, a laptop without its driver) Mesa emulates that GL on the CPU,
// and every frame of the pages' animations costs CPU time.
// egl_graphics.cpp asks EGL on the X display, as WebKit does; FakeGraphics (fake_graphics.h)
// answers what it was given.
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace voxtrel::platform {

class Graphics {
public:
    virtual ~Graphics() = default;
    // The GL_RENDERER text of the OpenGL ES implementation on the display ("llvmpipe (LLVM 15.0.6,
    // 256 bits)", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)"), or why there is none. Any thread;
    // costs one short-lived context.
    virtual support::Result<std::string> gl_renderer() = 0;
};

// The process-wide source: EGL unless a test installed another (nullptr restores it).
Graphics& graphics();
void set_graphics(std::shared_ptr<Graphics> replacement);

// The Linux implementation: EGL on the X11 display of $DISPLAY.
std::shared_ptr<Graphics> make_egl_graphics();

// Mesa's CPU renderers: llvmpipe, softpipe, swrast (also inside longer names, any letter case).
bool is_software_renderer(std::string_view renderer);

struct DrawingPath {
    bool software_gl = false;  // GL on the CPU: Mesa draws in WebKit's threads, without its pool
    std::string reason;        // for the start-up log line
};

// The webviews' drawing path for the renderer found. `override_value` is the user's
// VOXTREL_DRAWING_PATH: "software" or "default" wins over the renderer; anything else is ignored.
// No renderer at all (no EGL, no context) keeps WebKit's default: WebKit finds none either and
// draws without GL by itself.
DrawingPath choose_drawing_path(const support::Result<std::string>& renderer, std::string_view override_value);

}  // namespace voxtrel::platform
