#pragma once
// The shell add-ons this program brings itself: the updater (check, download
// and install a signed release) and start at login.
#include <filesystem>
#include <string>

#include "updater/updater.hpp"

namespace shell {
class Shell;
}

namespace run {

// "plugin:updater|check", "download", "install" and "download_and_install".
// Network work runs off the main thread; answers arrive through the reply.
void register_updater(shell::Shell& shell, updater::Config config);

// "plugin:autostart|enable", "disable" and "is_enabled", for the XDG
// autostart entry that starts `executable` with --minimized.
void register_autostart(shell::Shell& shell, std::string identifier, std::filesystem::path executable);

}  // namespace run
