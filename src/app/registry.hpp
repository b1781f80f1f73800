#pragma once
// The command registry: every application command of src/commands, each
// registered once with the shell under its name. Synchronous commands answer
// on the main thread that delivers the call; asynchronous ones answer from
// the runtime whenever they end (the shell's reply may be used from any
// thread). Names the shell does not know get its own not-found answer.
#include <memory>

#include "commands/registry.hpp"
#include "ops/services.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace shell {
class Shell;
}

namespace run {

// What the commands need for the program's lifetime: the signing services
// (the bridge's are these) and the bridge's state.
struct CommandServices {
    ops::Services services;
    std::shared_ptr<ws_server::WsState> bridge_state;
    // Filled by the set-up.
    announce::ApplicationService announcements;
    std::unique_ptr<commands::Context> context;
};

// Builds the services from the installation's settings and registers every
// command with `shell`, the approval commands on `bridge_state`. The returned
// value must outlive the shell's use of it.
util::Result<std::unique_ptr<CommandServices>> register_commands(shell::Shell& shell, runtime::Runtime& rt,
                                                                 const config::InstallSettings& settings,
                                                                 std::shared_ptr<ws_server::WsState> bridge_state);

}  // namespace run
