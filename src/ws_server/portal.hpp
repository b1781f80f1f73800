#pragma once
// The portal commands after approval: 1 register, 2 login, 3 encrypted
// upload, 4 bulk signing. Each answers the request echoed with its own keys
// added, as compact JSON with sorted keys, or a failure text that the
// dispatcher turns into the page's error reply.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "ws_server/bridge.hpp"
#include "ws_server/tender_upload.hpp"

namespace ws_server {

boost::asio::awaitable<util::Result<std::string>> execute_command(Bridge& bridge, const PortalOptions& options,
                                                                  int command, const nlohmann::json& request,
                                                                  const Approve& approval, RequestId id,
                                                                  ProgressSender progress);

// execute_command as the bridge's handler, with these options.
decltype(Handlers::execute_command) portal_commands(PortalOptions options = {});

}  // namespace ws_server
