#pragma once
// The application's side of the web-page bridge: the pop-up raised in front
// with a desktop notification as its cue, events to every window, and the
// start of the accept loop on the listener that start-up reserved.
#include <memory>

#include "runtime/runtime.hpp"
#include "startup/port_reservation.hpp"
#include "ws_flows/state.hpp"

namespace shell {
class Shell;
}

namespace run {

// Creates the one WsState and spawns the accept loop with the listener.
// Called once, on the main thread, after the windows exist.
void start_bridge(shell::Shell& shell, runtime::Runtime& runtime, Listener listener);

// The bridge's state for the approval commands; null before start_bridge.
std::shared_ptr<ws_server::WsState> bridge_state();

// Rejects the request the pop-up shows, if one waits (the pop-up's close hook).
void cancel_pending_request();

}  // namespace run
