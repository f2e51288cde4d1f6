// Another desktop application for the clipboard tests.
//   clipboard_peer serve TEXT FILE   owns CLIPBOARD with TEXT as UTF8_STRING and FILE's bytes as
//                                    image/png; prints "READY" and serves until killed
//   clipboard_peer editor OUT        a window with a text view; prints "WINDOW=<xid>" once it is
//                                    mapped and writes the view's text to OUT after every change
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string g_text, g_image, g_out;

void get_cb(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer) {
    if (info == 1)
        gtk_selection_data_set(sel, gdk_atom_intern("image/png", FALSE), 8,
                               reinterpret_cast<const guchar*>(g_image.data()), static_cast<gint>(g_image.size()));
    else gtk_selection_data_set_text(sel, g_text.data(), static_cast<gint>(g_text.size()));
}

void changed_cb(GtkTextBuffer* buffer, gpointer) {
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buffer, &a, &b);
    gchar* text = gtk_text_buffer_get_text(buffer, &a, &b, FALSE);
    std::string tmp = g_out + ".tmp";
    { std::ofstream(tmp, std::ios::binary) << text; }
    std::rename(tmp.c_str(), g_out.c_str());
    g_free(text);
}

gboolean mapped_cb(GtkWidget* w, GdkEvent*, gpointer) {
    printf("WINDOW=%lu\n", static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(w))));
    fflush(stdout);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 4) {
        g_text = argv[2];
        std::ifstream in(argv[3], std::ios::binary);
        g_image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        GtkTargetEntry targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0}, {const_cast<gchar*>("image/png"), 0, 1}};
        if (!gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, 2, get_cb, nullptr,
                                         nullptr))
            return 1;
        printf("READY\n");
        fflush(stdout);
        gtk_main();
        return 0;
    }
    if (mode == "editor" && argc == 3) {
        g_out = argv[2];
        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(w), 400, 200);
        GtkWidget* view = gtk_text_view_new();
        gtk_container_add(GTK_CONTAINER(w), view);
        g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(changed_cb), nullptr);
        g_signal_connect(w, "map-event", G_CALLBACK(mapped_cb), nullptr);
        gtk_widget_show_all(w);
        gtk_widget_grab_focus(view);
        gtk_main();
        return 0;
    }
    fprintf(stderr, "usage: clipboard_peer serve TEXT FILE | editor OUT\n");
    return 2;
}
