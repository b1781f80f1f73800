#pragma once
// The process entry. `run` builds the application context, takes the
// single-instance lock, reserves the WebSocket port and becomes one of two
// applications: the main one, or the port-error one when the port cannot be had.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/registry.hpp"
#include "config/app_context.hpp"
#include "startup/port_reservation.hpp"
#include "util/result.hpp"

namespace shell {
class Shell;
}
namespace runtime {
class Runtime;
}

namespace run {

inline constexpr const char* kMinimizedArgument = "--minimized";

struct LaunchOptions {
    std::vector<std::string> argv;  // as started, for a restart
    bool minimized = false;         // started with --minimized
    std::optional<std::filesystem::path> reopen_socket;  // where later launches reach us
};

// The set-up hook of the main application, called once its event loop is
// ready and the configured windows exist; the bound listener moves into it,
// and the bridge starts on the state and services the commands were
// registered with. Background work (warm-ups, announcements) goes to `runtime`.
util::Status setup(shell::Shell& shell, Listener listener, const LaunchOptions& launch, runtime::Runtime& runtime,
                   CommandServices& commands);

// Builds and runs the main application; exits with the status its end asks for.
[[noreturn]] void run_main_application(config::ApplicationContext context, Listener listener, LaunchOptions launch);

// Returns only when another instance already runs.
void run(int argc, char** argv);

}  // namespace run
