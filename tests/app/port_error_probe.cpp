// port_error_probe in_use|reserved <port>: the port-error application whose
// window cannot be created, to show the message box that stands in for it.
#include <cstdlib>
#include <string>

#include "app/port_error_app.hpp"
#include "config/app_context.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    bool reserved = std::string(argv[1]) == "reserved";
    auto assets = config::AssetStore::from_pack(shell::embedded_asset_pack());
    if (!assets) return 3;
    auto context = config::build_application_context(std::move(*assets), config::InstallSettings{});
    auto cannot_open = [](shell::Shell&, const config::WindowSpec&, const std::string&) -> util::Status {
        return util::fail("no window for this test");
    };
    run::run_port_error_application(std::move(context), run::port_error_values(reserved),
                                    static_cast<std::uint16_t>(std::atoi(argv[2])), {argv[0]}, cannot_open);
}
