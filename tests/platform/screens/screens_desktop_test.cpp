// The screen layer on the X server: monitors, pointer and focused window, and the pill placed
// from them.
#include <gtest/gtest.h>

#include "hotkey/pill_geometry.h"
#include "platform/screens/screens.h"
#include "test_support/temp_dir.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace voxtrel::hotkey {
namespace {

void pump() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

TEST(ScreensDesktop, LayoutAndPlacementFollowThePointerAndTheFocus) {
    if (!testing::desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GdkRectangle g;
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &g);
    ASSERT_EQ(std::system("xdotool mousemove 100 200"), 0);

    // A window of ours at a known place, with the keyboard focus.
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(w), 200, 100);
    gtk_window_set_default_size(GTK_WINDOW(w), 300, 150);
    gtk_widget_show_all(w);
    pump();
    std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(w)));
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + xid).c_str()), 0);
    pump();

    platform::ScreenLayout l = platform::screens().layout();
    ASSERT_EQ(l.screens.size(), 1u);
    EXPECT_DOUBLE_EQ(l.flip_base, g.y + g.height);
    EXPECT_DOUBLE_EQ(l.screens[0].frame.width, g.width);
    EXPECT_DOUBLE_EQ(l.screens[0].frame.y, 0);
    EXPECT_DOUBLE_EQ(l.pointer.x, 100);
    EXPECT_DOUBLE_EQ(l.pointer.y, g.height - 200 - 1);
    ASSERT_TRUE(l.focused_window.has_value());
    EXPECT_DOUBLE_EQ(l.focused_window->x, 200);
    EXPECT_DOUBLE_EQ(l.focused_window->y, g.height - 100 - 150);
    EXPECT_DOUBLE_EQ(l.focused_window->width, 300);

    // Cursor mode: 26 px under the pointer, clamped to the left margin.
    platform::Position p = platform::to_window_position(l, place_pill(l, 0));
    EXPECT_EQ(p.x, 18);
    EXPECT_EQ(p.y, 200 + 1 + 26);
    // Fixed bottom: centred, 18 px over the bottom of the work area.
    p = platform::to_window_position(l, place_pill(l, 1));
    EXPECT_EQ(p.x, (g.width - 480) / 2);
    EXPECT_EQ(p.y, g.height - 18 - 52);

    gtk_widget_destroy(w);
    pump();
}

}  // namespace
}  // namespace voxtrel::hotkey
