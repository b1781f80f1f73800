// Development entry: opens the "main" window with the embedded front-end.
#include <cstdio>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (auto display = shell::init(argc, argv); !display) {
        std::fprintf(stderr, "[app] %s\n", display.error().c_str());
        return 1;
    }
    auto settings = config::load_settings();
    if (!settings) {
        std::fprintf(stderr, "[app] %s\n", settings.error().c_str());
        return 1;
    }
    auto assets = config::AssetStore::from_pack(shell::embedded_asset_pack());
    if (!assets) {
        std::fprintf(stderr, "[app] %s\n", assets.error().c_str());
        return 101;
    }
    const auto context = config::build_application_context(std::move(*assets), *settings);

    shell::Shell app(context, {.argv = args});
    app.create_configured_windows();
    app.on_close_requested([&app](shell::Window& window) {
        window.hide();
        if (window.label() == "main") app.quit(0);
        return false;
    });
    auto* main_window = app.window("main");
    main_window->set_size(380, 540);
    main_window->center();
    bool minimized = false;
    for (const auto& a : args) minimized |= a == "--minimized";
    if (!minimized) main_window->show();
    return app.run();
}
