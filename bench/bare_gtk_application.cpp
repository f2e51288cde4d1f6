// The smallest program that starts as the app's second instance: a GtkApplication with the app's
// id that hands its arguments to the running instance and ends. The reference of
// second_start_bench.
#include <gtk/gtk.h>

int main(int argc, char** argv) {
    GtkApplication* app = gtk_application_new("com.voxtrel", G_APPLICATION_HANDLES_OPEN);
    // Only reached when no instance runs: this program then ends at once.
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer) {}), nullptr);
    g_signal_connect(app, "open", G_CALLBACK(+[](GApplication*, gpointer, gint, gchar*, gpointer) {}), nullptr);
    const int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
