#pragma once
// The portal commands after approval: 1 register, 2 login, 3 encrypted
// upload, 4 bulk signing. Each answers the request echoed with its own keys
// added, as compact JSON with sorted keys, or a failure text that the
// dispatcher turns into the page's error reply.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "ws_flows/bridge.hpp"

namespace ws_server {

// The command's reply after approval, with the bridge's portal options. The
// dispatcher has already passed the request through check_portal_request.
boost::asio::awaitable<util::Result<std::string>> execute_command(Bridge& bridge, int command,
                                                                  const nlohmann::json& request,
                                                                  const Approve& approval, RequestId id,
                                                                  ProgressSender progress);

}  // namespace ws_server
