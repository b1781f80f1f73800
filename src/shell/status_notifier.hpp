#pragma once
// The tray icon: our own StatusNotifierItem on the session bus, with its menu
// exported as com.canonical.dbusmenu. We carry the icon as pixels and the
// tooltip text ourselves, which libayatana-appindicator cannot do (it knows
// icon names and files only, and has no tooltip).
//
// A tray icon that nobody shows is normal on Linux: without a
// StatusNotifierWatcher, or without a host behind it, `shown()` is false and
// the application must offer another way back to its windows.
// Everything here runs on the GTK main thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace shell {

// 8-bit RGBA, not premultiplied, rows from the top.
struct TrayPixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TraySettings {
    std::string id;      // the application's own name for the icon ("main")
    std::string app_id;  // the item's Id on the bus, stable across runs
    std::string title;
    std::string tooltip;
    TrayPixmap icon;
    std::vector<TrayMenuItem> menu;  // in display order
    bool visible = true;
    bool menu_on_left_click = true;
};

class TrayIcon {
public:
    const std::string& id() const { return settings_.id; }

    util::Status set_tooltip(std::string text);
    util::Status set_icon(TrayPixmap icon);
    util::Status set_item_text(std::string_view item, std::string text);
    std::string item_text(std::string_view item) const;
    util::Status set_title(std::string title);
    util::Status set_menu(std::vector<TrayMenuItem> menu);
    // A hidden item stays on the bus as "Passive": hosts leave it out.
    util::Status set_visible(bool visible);
    // Whether a left click opens the menu; hosts read it when they show the item.
    void set_menu_on_left_click(bool menu) { settings_.menu_on_left_click = menu; }

    // A menu item was chosen; called with its id.
    void on_menu_event(std::function<void(const std::string&)> handler) { menu_handler_ = std::move(handler); }
    // True while a StatusNotifierWatcher with a host has our item registered.
    bool shown() const { return registered_ && host_ && !bus_closed_; }
    // Called whenever `shown()` changes.
    void on_shown_changed(std::function<void(bool)> handler) { shown_handler_ = std::move(handler); }
    // Sends what waits on the bus (a reply to the host's last click among it);
    // a process that ends at once would drop it.
    void flush();

    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;
    ~TrayIcon();

    struct Bus;  // the D-Bus side, in the source file
    friend struct TrayCallbacks;

private:
    friend util::Result<TrayIcon*> add_tray_icon(TraySettings settings);
    explicit TrayIcon(TraySettings settings);
    util::Status connect();
    void set_registered(bool registered, bool host);
    util::Status emit(const char* path, const char* interface, const char* signal, void* parameters);

    TraySettings settings_;
    Bus* bus_ = nullptr;
    bool registered_ = false;
    bool host_ = false;
    bool bus_closed_ = false;
    std::uint32_t layout_revision_ = 1;
    std::function<void(const std::string&)> menu_handler_;
    std::function<void(bool)> shown_handler_;
};

// Builds the tray icon and keeps it for the life of the process under its
// id. Fails when there is no session bus or the item cannot be exported; a
// missing watcher or host is not a failure.
util::Result<TrayIcon*> add_tray_icon(TraySettings settings);
// The tray icon kept under `id`, or null.
TrayIcon* tray_icon(std::string_view id);
// Takes the icon kept under `id` off the bus and forgets it; false when there is none.
bool remove_tray_icon(std::string_view id);

// Whether the desktop asks for a dark look (the portal's colour scheme);
// true when it says nothing, as most Linux panels are dark.
bool prefers_dark_panel();

}  // namespace shell
