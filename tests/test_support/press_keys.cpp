// Presses and releases keys through XTest, as a keyboard would: "+Control_R" presses,
// "-Control_R" releases, a number waits that many milliseconds. For the end-to-end tests and
// benchmarks that drive the app by its hotkey (xdotool's keydown Control_R also presses Control_L).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "press_keys: cannot open the display\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '+' || arg[0] == '-') {
            KeyCode code = XKeysymToKeycode(display, XStringToKeysym(arg + 1));
            if (!code) {
                std::fprintf(stderr, "press_keys: no key %s\n", arg + 1);
                return 1;
            }
            XTestFakeKeyEvent(display, code, arg[0] == '+', CurrentTime);
            XFlush(display);
        } else {
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg)));
        }
    }
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
