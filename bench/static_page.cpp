// The peer of the desktop benchmarks: one GTK window of the program's size
// holding a WebKitGTK view with static text, nothing else. SIGUSR1 hides the
// window and SIGUSR2 shows it again, as the program's tray item does.
//   kk_static_page [TITLE]        (default "Static page")
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><meta charset=utf-8><title>Static page</title>"
    "<body style='font:14px sans-serif;margin:16px'><h1>Static page</h1>"
    "<p>Text that never changes, in the same engine as the program.</p></body>";

gboolean hide(gpointer window) {
    gtk_widget_hide(GTK_WIDGET(window));
    return G_SOURCE_CONTINUE;
}

gboolean show(gpointer window) {
    gtk_widget_show_all(GTK_WIDGET(window));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "Static page");
    gtk_window_set_default_size(GTK_WINDOW(window), 380, 540);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
    g_unix_signal_add(SIGUSR1, hide, window);
    g_unix_signal_add(SIGUSR2, show, window);
    gtk_widget_show_all(window);
    gtk_main();
}
