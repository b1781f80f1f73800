#pragma once
// Command 3: each chosen file signed on the token, a copy kept in the dated
// folder under the Desktop, then encrypted for the portal's recipient
// certificate and uploaded.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "ws_flows/bridge.hpp"

namespace ws_server {

// Fills `reply` ("Id", "Status", "Description") on success.
boost::asio::awaitable<util::Status> tender_upload(Bridge& bridge, const PortalOptions& options, nlohmann::json& reply,
                                                   const Approve& approval, RequestId request_id, ProgressSender progress);

}  // namespace ws_server
