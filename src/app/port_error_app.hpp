#pragma once
// The port-error application: when the WebSocket port cannot be had, the
// process shows one window, "port-error", that tells the user why, and ends
// when that window closes.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "startup/port_error.hpp"
#include "util/result.hpp"

namespace shell {
class Shell;
}

namespace run {

// Creates and shows a window with its page-data script; fails with the
// shell's error text.
using WindowOpener =
    std::function<util::Status(shell::Shell&, const config::WindowSpec&, const std::string& init_script)>;

util::Status open_window(shell::Shell& shell, const config::WindowSpec& spec, const std::string& init_script);

// The "port-error" window: 440 wide, the kind's height, fixed size, centred.
config::WindowSpec port_error_window(const PortErrorValues& values);

// The set-up hook: opens the window on the front-end's page with
// window.__KAVREL_PORT_ERROR__ set. When the window cannot be opened it
// prints "[WS] port error window failed to open: ...", shows the message box
// and ends the process with status 1.
void port_error_setup(shell::Shell& shell, const PortErrorValues& values, std::uint16_t port,
                      const WindowOpener& open = open_window);

// A native error box (error level, one OK button, no parent, centred) with
// `title` and `message`; returns once dismissed. On the GTK thread, after GTK
// has been initialised.
void show_error_box(const std::string& title, const std::string& message);

// The native message box for the case (show_error_box); returns once dismissed. From another thread it is shown on the
// main thread and the caller waits.
void show_port_error_dialog(bool reserved, std::uint16_t port);

// A failure to build the application is fatal: the text and status 101.
void expect_port_error_run(const util::Status& built);

// Builds and runs the port-error application from the context (its own
// windows removed) with only the process add-on; exits with the status of the
// request that ends it (0 when the window is closed).
[[noreturn]] void run_port_error_application(config::ApplicationContext context, const PortErrorValues& values,
                                             std::uint16_t port, std::vector<std::string> argv,
                                             const WindowOpener& open = open_window);

}  // namespace run
