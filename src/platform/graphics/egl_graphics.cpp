// The renderer behind EGL on the X display: a 1x1 pbuffer context, current just long enough to
// read GL_RENDERER, then everything released again (the display included). All of it happens in
// a forked child: a driver that crashes or hangs in eglInitialize takes only the child with it,
// and nothing of the driver is left in our process for WebKit to meet.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/graphics/graphics.h"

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
        if (!started_) started_ = start_child_answer(query_renderer);
    }
    support::Result<std::string> gl_renderer() override {
        std::optional<ChildAnswer> child;
        {
            std::lock_guard<std::mutex> l(mutex_);
            child.swap(started_);
        }
        if (!child) return answer_from_child(query_renderer, limit_);
        return take_child_answer(*child, limit_);
    }

private:
    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::optional<ChildAnswer> started_;
};

void write_all(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

constexpr size_t kMaxAnswer = 1024;

[[noreturn]] void answer_and_exit(int fd, const std::function<support::Result<std::string>()>& check) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // a driver's crash leaves no core file behind
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);   // nor a child that outlives the start
    std::string message;
    try {
        support::Result<std::string> answer = check();
        message = answer ? "+" + *answer : "-" + answer.error();
    } catch (const std::exception& e) {
        message = std::string("-the check threw: ") + e.what();
    } catch (...) {
        message = "-the check threw";
    }
    // One line, short enough for the pipe to take in one write: the line's end is the answer's.
    if (message.size() > kMaxAnswer) message.resize(kMaxAnswer);
    for (char& c : message)
        if (c == '\n') c = ' ';
    write_all(fd, message + "\n");
    // Neither our exit handlers nor the buffered output copied from the parent belong to the child.
    ::_exit(0);
}

// Waits for the child until `deadline`, then kills it and gives it a moment more to go; a child
// the kernel cannot stop in time (asleep inside a driver) is left as a zombie rather than waited on.
std::optional<int> reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    bool killed = false;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return std::nullopt;  // reaped elsewhere (SIGCHLD ignored)
        if (std::chrono::steady_clock::now() >= deadline) {
            if (killed) return std::nullopt;
            ::kill(pid, SIGKILL);
            killed = true;
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

ChildAnswer start_child_answer(const std::function<support::Result<std::string>()>& check) {
    ChildAnswer child;
    child.started = std::chrono::steady_clock::now();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        child.error = std::string("no pipe for the check: ") + std::strerror(errno);
        return child;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        child.error = std::string("no child for the check: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return child;
    }
    if (pid == 0) {
        ::close(fds[0]);
        answer_and_exit(fds[1], check);
    }
    ::close(fds[1]);
    child.pid = pid;
    child.fd = fds[0];
    return child;
}

support::Result<std::string> take_child_answer(ChildAnswer& child, std::chrono::milliseconds limit) {
    if (child.pid < 0) return support::err(child.error);
    const auto deadline = child.started + limit;
    std::string message;
    bool complete = false;  // the answer's line has ended
    bool ended = false;     // every writer closed its end
    while (!complete && !ended) {
        // Past the deadline the pipe is still read once: an answer that came meanwhile counts.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{child.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[512];
        const ssize_t n = ::read(child.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = true;
        } else {
            message.append(buffer, static_cast<size_t>(n));
            if (const size_t end = message.find('\n'); end != std::string::npos) {
                message.resize(end);
                complete = true;
            }
        }
    }
    ::close(child.fd);
    child.fd = -1;
    const auto now = std::chrono::steady_clock::now();
    const std::optional<int> status = reap(child.pid, complete || ended ? now + limit : deadline);
    child.pid = -1;

    if (!complete && !ended) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(limit.count()) / 1000.0);
        return support::err(std::string("the check gave no answer within ") + seconds + " and was stopped");
    }
    if (!complete) {
        if (status && WIFSIGNALED(*status))
            return support::err(std::string("the check crashed (") + strsignal(WTERMSIG(*status)) + ")");
        return support::err("the check ended without an answer");
    }
    if (!message.empty() && message[0] == '+') return message.substr(1);
    if (!message.empty() && message[0] == '-') return support::err(message.substr(1));
    return support::err("the check ended without an answer");
}

support::Result<std::string> answer_from_child(const std::function<support::Result<std::string>()>& check,
                                               std::chrono::milliseconds limit) {
    ChildAnswer child = start_child_answer(check);
    return take_child_answer(child, limit);
}

std::shared_ptr<Graphics> make_egl_graphics(std::chrono::milliseconds limit) {
    return std::make_shared<EglGraphics>(limit);
}

}  // namespace voxtrel::platform
