/*
 * Queues two jobs that throw their results away, the token job first; the font job follows
 * directly or from a one-shot GTK signal handler.
 */
#include "app/warm_up.hpp"

#include <gtk/gtk.h>

#include "commands/fonts.hpp"
#include "pkcs11/scan.hpp"
#include "shell/shell.hpp"

namespace run {

void warm_up_fonts() { (void)std::vector<std::string>(commands::font_families()); }

void warm_up_tokens() { (void)pkcs11::list_tokens(); }

void start_warm_ups(runtime::Workers& workers, shell::Window& main) {
    (void)workers.post(warm_up_tokens);
    if (!main.visible()) {
        (void)workers.post(warm_up_fonts);
        return;
    }
    // Once: the handler disconnects itself.
    auto on_map = +[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
        (void)static_cast<runtime::Workers*>(data)->post(warm_up_fonts);
        // Matches on the data pointer alone, so another handler connected to this widget with the
        // same `workers` address would go too.
        g_signal_handlers_disconnect_by_data(widget, data);
        return FALSE;
    };
    // Only the address of `workers` is stored, so the pool must still exist when the window is
    // mapped.
    g_signal_connect(main.gtk(), "map-event", G_CALLBACK(on_map), &workers);
}

}  // namespace run
