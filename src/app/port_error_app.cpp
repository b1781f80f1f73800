/*
 * Runs a small application whose one window reports a port failure. run_port_error_application
 * starts the shell and queues port_error_setup, which opens the window through the given opener
 * once the main loop turns. If that fails, a native message box takes its place and the process
 * ends with status 1. Otherwise closing the window quits the loop, and its status becomes the exit
 * status.
 */
#include "app/port_error_app.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>

#include "diag/log.hpp"
#include "shell/shell.hpp"
#include "startup/startup.hpp"

namespace run {

namespace {

[[noreturn]] void exit_now(int status) {
    // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output is
    // written out first.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

util::Status open_window(shell::Shell& shell, const config::WindowSpec& spec, const std::string& init_script) {
    // Exceptions become a failed status here, so that port_error_setup can fall back to the
    // message box instead of unwinding through GLib's C callback.
    try {
        shell::Window& window = shell.create_window(spec, init_script);
        if (window.gtk() == nullptr || window.webview() == nullptr) return util::fail("the window has no web view");
        window.show();
        window.focus();
        return {};
    } catch (const std::exception& e) {
        return util::fail(e.what());
    }
}

config::WindowSpec port_error_window(const PortErrorValues& values) {
    config::WindowSpec spec;
    spec.label = kPortErrorLabel;
    spec.page = "index.html";
    spec.title = "KavrelKey";
    spec.width = static_cast<int>(kPortErrorWidth);
    spec.height = static_cast<int>(values.height);
    spec.visible = true;
    spec.centred = true;
    spec.resizable = false;
    spec.minimizable = false;
    spec.maximizable = false;
    spec.closable = true;
    spec.decorated = true;
    spec.focus_on_show = true;
    spec.always_on_top = false;
    spec.skip_taskbar = false;
    return spec;
}

void port_error_setup(shell::Shell& shell, const PortErrorValues& values, std::uint16_t port,
                      const WindowOpener& open) {
    auto opened = open(shell, port_error_window(values), port_error_script(values.kind, port));
    if (opened) return;
    diag::report("ws", "[WS] port error window failed to open: " + opened.error());
    show_port_error_dialog(values.reserved, port);
    exit_now(1);
}

void show_error_box(const std::string& title, const std::string& message) {
    // The message goes in as an argument to "%s", so a percent sign in it is shown as text and not
    // read as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

void show_port_error_dialog(bool reserved, std::uint16_t port) {
    auto text = port_error_dialog_text(reserved, port);
    auto show = [&text] { show_error_box(text.title, text.message); };
    // The thread that runs the main loop must show the box itself: waiting for a posted job would
    // block the very loop that has to run it.
    if (g_main_context_is_owner(g_main_context_default())) {
        show();
        return;
    }
    std::promise<void> dismissed;
    // The job borrows locals of this function by reference. They stay valid because the caller
    // doesn't leave before set_value, which comes after the box is dismissed.
    shell::post_to_main([&] {
        show();
        dismissed.set_value();
    });
    dismissed.get_future().wait();
}

void expect_port_error_run(const util::Status& built) {
    if (!built) fatal(built.error().context("error while running the port error window"));
}

void run_port_error_application(config::ApplicationContext context, const PortErrorValues& values,
                                std::uint16_t port, std::vector<std::string> argv, const WindowOpener& open) {
    // Neither "main" nor "ws-popup": the only window is the one the hook opens.
    context.settings.windows.clear();

    int argc = 0;
    char** no_args = nullptr;
    expect_port_error_run(shell::init(argc, no_args));

    shell::Shell shell(context, shell::ShellOptions{{"process"}, std::move(argv)});
    // The window has no close handler of its own: closing it ends the application.
    shell.on_close_requested([&shell](shell::Window&) {
        shell.quit(0);
        // True lets the window close, unlike the handlers of the main application, which keep
        // theirs.
        return true;
    });
    // Lives in this stack frame, which is still there when the idle callback reads it because
    // shell.run() is called from the same function.
    struct Hook {
        shell::Shell& shell;
        PortErrorValues values;
        std::uint16_t port;
        const WindowOpener& open;
    } hook{shell, values, port, open};
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* h = static_cast<Hook*>(data);
            port_error_setup(h->shell, h->values, h->port, h->open);
            return G_SOURCE_REMOVE;
        },
        &hook, nullptr);
    // Never returns, so the shell and the hook are not destroyed before the process ends.
    exit_now(shell.run());
}

}  // namespace run
