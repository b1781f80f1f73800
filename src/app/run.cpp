#include "app/run.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include <unistd.h>

#include "app/addons.hpp"
#include "app/announcements.hpp"
#include "app/driver_watch.hpp"
#include "app/hooks.hpp"
#include "app/peer_trust.hpp"
#include "app/port_error_app.hpp"
#include "app/registry.hpp"
#include "app/warm_up.hpp"
#include "app/window_icon.hpp"
#include "app/ws_bridge.hpp"
#include "config/install_settings.hpp"
#include "diag/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/shell.hpp"
#include "shell/status_notifier.hpp"
#include "startup/autostart.hpp"
#include "startup/data_folder.hpp"
#include "startup/startup.hpp"
#include "util/files.hpp"
#include "util/version.hpp"

namespace run {

namespace {

[[noreturn]] void exit_now(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

// Says why the data folder is not used, on standard error and, when there is
// a display, in a message box, then ends the program with status 1.
[[noreturn]] void refuse_data_folder(const std::string& text) {
    std::cerr << "[startup] " << text << std::endl;
    int argc = 0;
    char** no_args = nullptr;
    if (gtk_init_check(&argc, &no_args)) show_error_box("Өгөгдлийн хавтсыг ашиглах боломжгүй", text);
    exit_now(1);
}

// The installation's settings and the context built from them.
struct Built {
    config::InstallSettings settings;
    config::ApplicationContext context;
};

util::Result<Built> context_thread() {
    auto settings = config::load_settings();
    if (!settings) return util::fail(settings.error());
    auto assets = config::AssetStore::from_pack(shell::embedded_asset_pack());
    if (!assets) return util::fail(assets.error());
    auto context = config::build_application_context(std::move(*assets), *settings);
    return Built{std::move(*settings), std::move(context)};
}

// KAVRELKEY_WS_PORT moves the local WebSocket port (development and tests);
// anything but a port number leaves 59001.
std::uint16_t ws_port() {
    const char* text = std::getenv("KAVRELKEY_WS_PORT");
    if (text == nullptr || *text == '\0') return kWsPort;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 65535) return kWsPort;
    return static_cast<std::uint16_t>(value);
}

std::filesystem::path own_executable(const std::vector<std::string>& argv) {
    if (auto self = util::executable_path()) return *self;
    std::error_code ec;
    return std::filesystem::absolute(argv.empty() ? "kavrelkey" : argv[0], ec);
}

void log_start_line() {
    diag::log("app", "started v" + std::string(util::kVersion) + " (pid " + std::to_string(::getpid()) + ")");
}

// Answers later launches for as long as the program runs; none when this
// instance does not hold the lock, or when the socket cannot be made.
std::unique_ptr<ReopenListener> listen_for_reopen(shell::Shell& shell, const LaunchOptions& launch) {
    if (!launch.reopen_socket) return nullptr;
    auto listener = ReopenListener::open(*launch.reopen_socket, [&shell] {
        shell::post_to_main([&shell] { on_reopen(shell); });
    });
    return listener ? std::move(*listener) : nullptr;
}

}  // namespace

util::Status setup(shell::Shell& shell, Listener listener, const LaunchOptions& launch, runtime::Runtime& runtime,
                   CommandServices& commands) {
    const auto& identifier = shell.context().settings.identifier;
    if (auto data = util::app_data_dir(identifier)) diag::init(*data / "logs");
    log_start_line();
    // Start at login; a failure here does not stop the application.
    (void)autostart::enable({identifier, "KavrelKey", own_executable(launch.argv), {kMinimizedArgument}});
    // Watched before the warm-up's scan lists the driver folders, so that the
    // scans after it list them again only when they change.
    watch_driver_folders();
    // The web-page bridge: its state, the accept loop on the listener, and
    // the pop-up's close hook that rejects the request it shows.
    start_bridge(shell, runtime, std::move(listener), commands.bridge_state, commands.services);
    set_popup_cancel_hook([state = commands.bridge_state] { cancel_pending_request(*state); });

    shell::Window* main = shell.window("main");
    if (main == nullptr) return util::fail("the main window does not exist");
    main->set_icon(kWindowIconSize, kWindowIconSize, window_icon());
    main->set_size(380, 540);
    main->center();
    auto show_main = [main] {
        main->show();
        main->focus();
        gdk_display_flush(gdk_display_get_default());  // the map request leaves now
    };
    // The window first: the tray's bus calls wait until it is on its way,
    // unless the tray decides whether it shows at all (a --minimized start
    // leaves it hidden only when a tray host shows the way back to it).
    if (!launch.minimized) show_main();
    shell::TrayIcon* tray = build_tray(shell);
    if (launch.minimized && (tray == nullptr || !tray->shown())) show_main();
    start_warm_ups(runtime.workers(), *main);
    install_window_hooks(shell);
    start_announcements(shell, runtime, commands.announcements);
    refresh_tray_toggle(shell);
    return {};
}

void run_main_application(config::ApplicationContext context, Listener listener, LaunchOptions launch) {
    int argc = 0;
    char** no_args = nullptr;
    if (auto ready = shell::init(argc, no_args); !ready)
        fatal(ready.error().context("error while building the application"));

    // Lives as long as the program: exit_now below never returns.
    runtime::Runtime async_runtime;
    shell::Shell shell(context, shell::ShellOptions{{"opener", "dialog", "notification", "process"}, launch.argv});
    auto updater_settings = context.settings.addon_settings.find("updater");
    auto update_config = updater_config(updater_settings != context.settings.addon_settings.end()
                                            ? updater_settings->second
                                            : nlohmann::json::object(),
                                        context.settings.version);
    update_config.ca_file = peer_ca_file();
    register_updater(shell, std::move(update_config), async_runtime.workers());
    // The bridge's state exists before the approval commands that answer through it.
    auto commands =
        register_commands(shell, async_runtime, *config::installed(), std::make_shared<ws_server::WsState>());
    if (!commands) fatal(commands.error().context("error while setting up the application"));
    auto reopen = listen_for_reopen(shell, launch);

    struct Ready {
        shell::Shell& shell;
        Listener listener;
        LaunchOptions launch;
        runtime::Runtime& runtime;
        CommandServices& commands;
    } ready{shell, std::move(listener), launch, async_runtime, **commands};
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* r = static_cast<Ready*>(data);
            r->shell.create_configured_windows();
            if (auto done = setup(r->shell, std::move(r->listener), r->launch, r->runtime, r->commands); !done)
                fatal(done.error().context("error while setting up the application"));
            return G_SOURCE_REMOVE;
        },
        &ready, nullptr);
    const int status = shell.run();
    flush_tray();
    exit_now(status);
}

void run(int argc, char** argv) {
    LaunchOptions launch;
    for (int i = 0; i < argc; ++i) {
        launch.argv.emplace_back(argv[i]);
        if (launch.argv.back() == kMinimizedArgument) launch.minimized = true;
    }

    auto built = run_on_own_thread(context_thread);
    if (!built) fatal(built.error());
    if (!*built) fatal(built->error());
    config::set_installed(std::move((*built)->settings));
    config::ApplicationContext context = std::move((*built)->context);

    // Before the lock, the reopen socket or anything else in the data folder.
    if (auto safe = check_data_folder(util::app_data_dir(context.settings.identifier)); !safe)
        refuse_data_folder(safe.error());

    StartupOptions options;
    options.port.port = ws_port();
    auto decision = decide_startup(context.settings.identifier, options, std::cerr);
    if (std::holds_alternative<AnotherInstance>(decision)) return;
    if (std::holds_alternative<NoLockNoPort>(decision)) exit_now(1);
    if (auto* failure = std::get_if<PortErrorStart>(&decision))
        run_port_error_application(std::move(context), failure->values, failure->port, launch.argv);
    auto& start = std::get<MainStart>(decision);
    launch.reopen_socket = std::move(start.reopen_socket);
    run_main_application(std::move(context), std::move(start.listener), std::move(launch));
}

}  // namespace run
