#pragma once
// The shell add-on this program brings itself: the updater (check, download
// and install a signed release).
#include <nlohmann/json.hpp>

#include <string_view>

#include "runtime/runtime.hpp"
#include "updater/updater.hpp"

namespace shell {
class Shell;
}

namespace run {

// The event a download sends as its package arrives:
// {"received": bytes, "total": the announced size or null}.
inline constexpr std::string_view kUpdateProgressEvent = "update-progress";

// "plugin:updater|check", "download", "install" and "download_and_install".
// Network and file work runs as jobs on `workers` (which must outlive the
// shell); answers arrive through the reply.
void register_updater(shell::Shell& shell, updater::Config config, runtime::Workers& workers);

// The updater's configuration from the context's add-on settings
// ("endpoints", "pubkey") and the running version.
updater::Config updater_config(const nlohmann::json& settings, const std::string& version);

}  // namespace run
