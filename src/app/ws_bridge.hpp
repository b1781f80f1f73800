#pragma once
// The application's side of the web-page bridge: the pop-up raised in front
// with a desktop notification as its cue, events to every window, and the
// start of the accept loop on the listener that start-up reserved.
#include <memory>

#include "ops/services.hpp"
#include "runtime/runtime.hpp"
#include "startup/port_reservation.hpp"
#include "ws_flows/state.hpp"

namespace shell {
class Shell;
}

namespace run {

// Spawns the accept loop with the listener, on the state the approval
// commands were registered with and the application's signing services.
// Called once, on the main thread, after the windows exist.
void start_bridge(shell::Shell& shell, runtime::Runtime& runtime, Listener listener,
                  std::shared_ptr<ws_server::WsState> state, const ops::Services& services);

// Rejects the request the pop-up shows, if one waits (the pop-up's close hook).
void cancel_pending_request(ws_server::WsState& state);

}  // namespace run
