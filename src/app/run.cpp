#include "app/run.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "app/addons.hpp"
#include "app/port_error_app.hpp"
#include "app/ws_bridge.hpp"
#include "config/install_settings.hpp"
#include "runtime/runtime.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/shell.hpp"
#include "startup/autostart.hpp"
#include "startup/startup.hpp"
#include "util/files.hpp"

namespace run {

namespace {

[[noreturn]] void exit_now(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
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

// Holds the listener until the WebSocket service takes it over.
std::optional<Listener>& held_listener() {
    static std::optional<Listener> listener;
    return listener;
}

}  // namespace

util::Status setup(shell::Shell& shell, Listener listener, const LaunchOptions& launch) {
    const auto& identifier = shell.context().settings.identifier;
    // Start at login; a failure here does not stop the application.
    (void)autostart::enable({identifier, "KavrelKey", own_executable(launch.argv), {kMinimizedArgument}});
    held_listener().emplace(std::move(listener));

    shell::Window* main = shell.window("main");
    if (main == nullptr) return util::fail("the main window does not exist");
    main->set_size(380, 540);
    main->center();
    if (!launch.minimized) main->show();
    return {};
}

void run_main_application(config::ApplicationContext context, Listener listener, LaunchOptions launch) {
    int argc = 0;
    char** no_args = nullptr;
    if (auto ready = shell::init(argc, no_args); !ready) fatal("error while building the application: " + ready.error());

    // Lives as long as the program: exit_now below never returns.
    runtime::Runtime async_runtime;
    shell::Shell shell(context, shell::ShellOptions{{"opener", "dialog", "notification", "process"}, launch.argv});
    auto updater_settings = context.settings.addon_settings.find("updater");
    register_updater(shell, updater_config(updater_settings != context.settings.addon_settings.end()
                                               ? updater_settings->second
                                               : nlohmann::json::object(),
                                           context.settings.version),
                     async_runtime.workers());

    struct Ready {
        shell::Shell& shell;
        Listener listener;
        LaunchOptions launch;
        runtime::Runtime& runtime;
    } ready{shell, std::move(listener), launch, async_runtime};
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* r = static_cast<Ready*>(data);
            r->shell.create_configured_windows();
            if (auto done = setup(r->shell, std::move(r->listener), r->launch); !done)
                fatal("error while setting up the application: " + done.error());
            // The web-page bridge takes the listener over from the set-up.
            if (auto& held = held_listener()) start_bridge(r->shell, r->runtime, std::move(*std::exchange(held, std::nullopt)));
            return G_SOURCE_REMOVE;
        },
        &ready, nullptr);
    exit_now(shell.run());
}

void run(int argc, char** argv) {
    LaunchOptions launch;
    for (int i = 0; i < argc; ++i) {
        launch.argv.emplace_back(argv[i]);
        if (i > 0 && launch.argv.back() == kMinimizedArgument) launch.minimized = true;
    }

    auto built = run_on_own_thread(context_thread);
    if (!built) fatal(built.error());
    if (!*built) fatal(built->error());
    config::set_installed(std::move((*built)->settings));
    config::ApplicationContext context = std::move((*built)->context);

    StartupOptions options;
    options.port.port = ws_port();
    auto decision = decide_startup(context.settings.identifier, options, std::cerr);
    if (std::holds_alternative<AnotherInstance>(decision)) return;
    if (auto* failure = std::get_if<PortErrorStart>(&decision))
        run_port_error_application(std::move(context), failure->values, failure->port, launch.argv);
    run_main_application(std::move(context), std::move(std::get<MainStart>(decision).listener), std::move(launch));
}

}  // namespace run
