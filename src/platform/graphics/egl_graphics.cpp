// The renderer behind EGL on the X display: a 1x1 pbuffer context, current just long enough to
// read GL_RENDERER, then everything released again (the display included). All of it happens in
// a forked child: a driver that crashes or hangs in eglInitialize takes only the child with it,
// and nothing of the driver is left in our process for WebKit to meet.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/graphics/graphics.h"
#include "support/child_answer.h"

namespace voxtrel::platform {
namespace {

constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER, without pulling in a GL header
using GetString = const unsigned char* (*)(unsigned);

std::string egl_error(const char* step) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(eglGetError()));
    return std::string(step) + " failed (EGL error " + code + ")";
}

bool has_extension(const char* list, const char* name) {
    if (!list) return false;
    const size_t n = std::strlen(name);
    for (const char* p = std::strstr(list, name); p; p = std::strstr(p + n, name))
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
    return false;
}

support::Result<std::string> query_display() {
    EGLDisplay display = EGL_NO_DISPLAY;
    // The X11 platform by name: without it libEGL guesses the platform from the environment.
    if (has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_KHR_platform_x11"))
        display = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, EGL_DEFAULT_DISPLAY, nullptr);
    else display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY) return support::err("no EGL display for the X server");
    if (!eglInitialize(display, nullptr, nullptr)) return support::err(egl_error("eglInitialize"));

    support::Result<std::string> answer = support::err("no renderer");
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                                        EGL_NONE};
    const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    const EGLint surface_attributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
    if (!eglBindAPI(EGL_OPENGL_ES_API)) {
        answer = support::err(egl_error("eglBindAPI"));
    } else if (!eglChooseConfig(display, config_attributes, &config, 1, &configs) || configs < 1) {
        answer = support::err("no OpenGL ES 2 configuration with a pbuffer");
    } else if ((context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes)) == EGL_NO_CONTEXT) {
        answer = support::err(egl_error("eglCreateContext"));
    } else if ((surface = eglCreatePbufferSurface(display, config, surface_attributes)) == EGL_NO_SURFACE) {
        answer = support::err(egl_error("eglCreatePbufferSurface"));
    } else if (!eglMakeCurrent(display, surface, surface, context)) {
        answer = support::err(egl_error("eglMakeCurrent"));
    } else if (!get_string) {
        answer = support::err("no glGetString");
    } else if (const unsigned char* text = get_string(kGlRenderer); !text || !*text) {
        answer = support::err("the context names no renderer");
    } else {
        answer = std::string(reinterpret_cast<const char*>(text));
    }
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    eglTerminate(display);
    return answer;
}

// eglQueryString alone already gives this thread EGL state: released on every way out.
support::Result<std::string> query_renderer() {
    support::Result<std::string> answer = query_display();
    eglReleaseThread();
    return answer;
}

class EglGraphics : public Graphics {
public:
    explicit EglGraphics(std::chrono::milliseconds limit) : limit_(limit) {}
    void start_gl_renderer() override {
        std::lock_guard<std::mutex> l(mutex_);
        if (!started_) started_ = support::start_child_answer(query_renderer);
    }
    support::Result<std::string> gl_renderer() override {
        std::optional<support::ChildAnswer> child;
        {
            std::lock_guard<std::mutex> l(mutex_);
            child.swap(started_);
        }
        if (!child) return support::answer_from_child(query_renderer, limit_);
        return support::take_child_answer(*child, limit_);
    }

private:
    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::optional<support::ChildAnswer> started_;
};

}  // namespace

std::shared_ptr<Graphics> make_egl_graphics(std::chrono::milliseconds limit) {
    return std::make_shared<EglGraphics>(limit);
}

}  // namespace voxtrel::platform
