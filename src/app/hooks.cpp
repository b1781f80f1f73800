/*
 * Turns window, tray and activation events into hiding, minimising, showing or focusing windows.
 * build_tray and install_window_hooks connect the handlers; the handlers then look windows up by
 * label when an event arrives and bring the tray's toggle text back in line with "main". The tray
 * pointer, the pop-up's cancel hook and the last seen focus state are shared at file level without
 * locks, so everything here stays on the main thread.
 */
#include "app/hooks.hpp"

#include <gtk/gtk.h>

#include "shell/shell.hpp"
#include "app/tray_badge.hpp"
#include "shell/status_notifier.hpp"

namespace run {
namespace {

shell::TrayIcon* toggle_tray = nullptr;  // set once; the item is its "toggle"

// Starts as a no-op and is never left empty, so closing the pop-up can call it without a test;
// calling an empty std::function would throw.
std::function<void()>& popup_cancel() {
    static std::function<void()> cancel = [] {};
    return cancel;
}

bool tray_shown() { return toggle_tray != nullptr && toggle_tray->shown(); }

void show_and_focus(shell::Window& window) {
    window.show();
    window.focus();
}

// Whether any of our windows has the focus, as last seen.
bool any_active = false;

bool shell_has_active_window(shell::Shell& shell) {
    for (auto* w : shell.windows())
        if (gtk_window_is_active(w->gtk())) return true;
    return false;
}

// Focus moving between two of our windows passes through a moment with none
// active; looking once things have settled keeps that from counting as the
// application becoming active.
void on_is_active(GObject*, GParamSpec*, gpointer data) {
    // Moving from "main" to the pop-up can notify twice, once for each window. Each notification
    // queues its own check, and a check that finds a window active while any_active is already
    // true does nothing, so the move doesn't count as an activation.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
            auto& shell = *static_cast<shell::Shell*>(data);
            bool now = shell_has_active_window(shell);
            if (now && !any_active) on_app_activated(shell);
            any_active = now;
            return G_SOURCE_REMOVE;
        },
        data, nullptr);
}

}  // namespace

void store_toggle_item(shell::TrayIcon* tray) {
    if (toggle_tray == nullptr) toggle_tray = tray;
}

void refresh_tray_toggle(shell::Shell& shell) {
    if (toggle_tray == nullptr) return;
    // A missing "main" counts as hidden and gives the show text.
    shell::Window* main = shell.window("main");
    (void)toggle_tray->set_item_text(kToggleItem, main != nullptr && main->visible() ? kHideText : kShowText);
}

void flush_tray() {
    if (toggle_tray != nullptr) toggle_tray->flush();
}

void on_tray_menu_event(shell::Shell& shell, std::string_view item) {
    if (item == kQuitItem) {
        shell.quit(0);
        return;
    }
    if (item != kToggleItem) return;
    if (shell::Window* main = shell.window("main")) {
        if (main->visible()) main->hide();
        else show_and_focus(*main);
    }
    refresh_tray_toggle(shell);
}

bool on_main_window_event(shell::Window& main) {
    // Hidden with nobody showing the tray icon, it could never come back.
    if (tray_shown()) main.hide();
    else gtk_window_iconify(main.gtk());
    refresh_tray_toggle(main.shell());
    return false;
}

bool on_popup_window_event(shell::Window& popup) {
    popup.hide();
    // Runs on every close of the pop-up, after it has left the screen; the hook decides whether a
    // request is still waiting.
    popup_cancel()();
    return false;
}

void on_app_activated(shell::Shell& shell) {
    shell::Window* popup = shell.window("ws-popup");
    if (popup != nullptr && popup->visible()) popup->focus();
}

void on_reopen(shell::Shell& shell) {
    shell::Window* popup = shell.window("ws-popup");
    if (popup != nullptr && popup->visible()) popup->focus();
    else if (shell::Window* main = shell.window("main")) show_and_focus(*main);
    refresh_tray_toggle(shell);
}

void on_tray_shown_changed(shell::Shell& shell, bool shown) {
    if (shown) return;
    shell::Window* main = shell.window("main");
    // With the icon gone, a hidden "main" would have no way back, so it is shown at once. A
    // visible one is left as it is and doesn't take the focus.
    if (main != nullptr && !main->visible()) show_and_focus(*main);
    refresh_tray_toggle(shell);
}

void set_popup_cancel_hook(std::function<void()> cancel) {
    // An empty function is replaced by a no-op, which keeps the unconditional call in
    // on_popup_window_event valid.
    popup_cancel() = cancel ? std::move(cancel) : [] {};
}

shell::TrayIcon* build_tray(shell::Shell& shell) {
    shell::TraySettings settings;
    settings.id = tray_badge::kTrayId;
    settings.app_id = shell.context().settings.identifier;
    settings.title = shell.context().settings.product_name;
    settings.tooltip = tray_badge::kPlainTooltip;
    settings.icon = tray_badge::plain_icon(tray_badge::panel_tint());
    settings.menu = {{kToggleItem, kShowText, true}, {kQuitItem, "Гарах", true}};
    auto tray = shell::add_tray_icon(std::move(settings));
    // Without an icon toggle_tray stays null: refreshes and flushes do nothing, and closing "main"
    // minimises it.
    if (!tray) return nullptr;
    store_toggle_item(*tray);
    (*tray)->on_menu_event([&shell](const std::string& item) { on_tray_menu_event(shell, item); });
    (*tray)->on_shown_changed([&shell](bool shown) { on_tray_shown_changed(shell, shown); });
    return *tray;
}

void install_window_hooks(shell::Shell& shell) {
    // False keeps the window in each branch; windows other than the two named ones are simply
    // hidden.
    shell.on_close_requested([](shell::Window& window) {
        if (window.label() == "main") return on_main_window_event(window);
        if (window.label() == "ws-popup") return on_popup_window_event(window);
        window.hide();
        return false;
    });
    // Only windows that exist now are observed, so this has to run after the configured windows
    // are created.
    for (auto* window : shell.windows())
        g_signal_connect(window->gtk(), "notify::is-active", G_CALLBACK(on_is_active), &shell);
}

}  // namespace run
