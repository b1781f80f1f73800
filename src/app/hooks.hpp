#pragma once
// The application never closes its windows: it lives on in the tray until
// the user quits it there. These handlers turn the user's window, tray and
// activation actions into that behaviour. All of them run on the main thread.
//
// Where no tray host shows our icon, the windows stay reachable: "main" is
// minimised rather than hidden, and brought back if the host goes away
// while it is hidden.
#include <functional>
#include <string>
#include <string_view>

namespace shell {
class Shell;
class Window;
class TrayIcon;
}  // namespace shell

namespace run {

inline constexpr const char* kToggleItem = "toggle";
inline constexpr const char* kQuitItem = "quit";
inline constexpr const char* kShowText = "Харуулах";
inline constexpr const char* kHideText = "Нуух";

// Keeps the tray's "toggle" item for the refreshes; the first one stored stays.
void store_toggle_item(shell::TrayIcon* tray);
// Sets the toggle text by the visibility of "main".
void refresh_tray_toggle(shell::Shell& shell);

// Before the program ends: the tray's pending bus messages go out (the reply
// to the "Гарах" click that ended it among them).
void flush_tray();

void on_tray_menu_event(shell::Shell& shell, std::string_view item);
// Close requests; both keep the window (the result is "let it close": never).
bool on_main_window_event(shell::Window& main);
bool on_popup_window_event(shell::Window& popup);
// Our application became active: a visible pop-up gets the focus.
void on_app_activated(shell::Shell& shell);
// A later launch of the program, the user opening it again: a visible pop-up
// gets the focus, as on activation; otherwise "main" is shown and focused.
void on_reopen(shell::Shell& shell);
// The tray host appeared or went away.
void on_tray_shown_changed(shell::Shell& shell, bool shown);

// Rejects the web request that waits for the pop-up's decision; the set-up
// sets it when it starts the bridge. Until then closing the pop-up only hides it.
void set_popup_cancel_hook(std::function<void()> cancel);

// Builds the tray icon "main" with its menu, wired to these handlers; null
// when no icon can be built (no session bus), which the application survives.
shell::TrayIcon* build_tray(shell::Shell& shell);

// Installs the close hooks of "main" and "ws-popup" and the activation observer.
void install_window_hooks(shell::Shell& shell);

}  // namespace run
