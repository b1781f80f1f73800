#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macros that clash with our names.
#undef Status
#undef None
#undef Bool
#undef Success
#endif

#include "app/ws_bridge.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/peer_trust.hpp"
#include "config/install_settings.hpp"
#include "shell/shell.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "ws_flows/router.hpp"
#include "ws_server/server.hpp"

namespace run {

namespace {

// The time stamp a window manager needs to let us raise a window without a
// user event of ours: the X server's current time; elsewhere none.
guint32 current_time(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
#endif
    (void)window;
    return GDK_CURRENT_TIME;
}

// On the main thread: shown, kept above and activated on the current
// desktop. Wayland refuses the activation; the notification is the cue there.
void raise_popup_on_main(shell::Window& popup) {
    gtk_window_set_keep_above(popup.gtk(), TRUE);
    popup.show();
    gtk_window_present_with_time(popup.gtk(), current_time(popup.gtk()));
}

class ShellBridgeUi final : public ws_server::BridgeUi {
public:
    explicit ShellBridgeUi(shell::Shell& shell) : shell_(shell) {}

    // Waits for the main thread's answer; called on a worker thread.
    bool show_popup() override {
        auto raised = std::make_shared<std::promise<bool>>();
        auto answer = raised->get_future();
        shell::post_to_main([this, raised] {
            shell::Window* popup = shell_.window("ws-popup");
            if (popup != nullptr) raise_popup_on_main(*popup);
            raised->set_value(popup != nullptr);
        });
        return answer.get();
    }

    void notify(const std::string& title, const std::string& body) override { shell_.notify(title, body); }

    // The bridge writes its payloads itself (records such as "ws-request" in
    // their declared key order), so the text reaches the pages as it is.
    util::Status emit(const std::string& event, const std::string& payload_json) override {
        shell_.emit_text(event, payload_json);
        return {};
    }

private:
    shell::Shell& shell_;
};

}  // namespace

void start_bridge(shell::Shell& shell, runtime::Runtime& runtime, Listener listener,
                  std::shared_ptr<ws_server::WsState> state, const ops::Services& services) {
    ws_server::BridgeOptions options;
    options.port = listener.port();
    options.portal.http.ca_file = peer_ca_file();
    auto bridge = std::make_shared<ws_server::Bridge>(
        ws_server::Bridge{runtime, std::move(state), std::make_shared<ShellBridgeUi>(shell),
                          services.settings.allowed_origins, options, services});
    boost::asio::co_spawn(runtime.io(), ws_server::accept_loop(ws_server::bridge_server(bridge), listener.release()), boost::asio::detached);
}

void cancel_pending_request(ws_server::WsState& state) {
    if (auto id = state.shown_id()) state.decide(*id, ws_server::Reject{});
}

}  // namespace run
