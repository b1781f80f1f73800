#pragma once
// The bridge's router: what a connection's messages become. A message while
// a PAdES session waits is its phase 2; a PAdES request starts phase 1;
// Commands 8 and 9 go to enrollment; everything else to the dispatcher. The
// conversation keeps the connection's PAdES and enrollment sessions and ends
// them when the deadline passes or the page goes away.
#include <memory>

#include "ws_flows/bridge.hpp"
#include "ws_server/router.hpp"
#include "ws_server/server.hpp"

namespace ws_server {

std::shared_ptr<Router> bridge_router(std::shared_ptr<Bridge> bridge);

// The transport's view of `bridge`: its limits, its origins, its router.
std::shared_ptr<Server> bridge_server(std::shared_ptr<Bridge> bridge);

}  // namespace ws_server
