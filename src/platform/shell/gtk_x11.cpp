// Kept apart from gtk_shell.cpp: Xlib's headers define macros (Status, None, Bool) that clash
// with the backend's names.
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace voxtrel::platform {

unsigned long x11_window_id(GdkWindow* window) {
    if (!window) return 0;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_WINDOW(window)) return gdk_x11_window_get_xid(window);
#endif
    return 0;
}

}  // namespace voxtrel::platform
