#pragma once
// Command 4: the portal's documents downloaded into a private folder of the
// batch, stamped where the request or the user says, signed on the token and
// uploaded, with one result per document.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "ws_flows/bridge.hpp"

namespace ws_server {

// Replaces "PDFFiles" in `reply` with the results on success.
boost::asio::awaitable<util::Status> bulk_sign(Bridge& bridge, const PortalOptions& options, nlohmann::json& reply,
                                               const Approve& approval, RequestId id);

// What a document's upload is called: the display name less a final ".pdf"
// or ".PDF", then "[signed].pdf".
std::string bulk_upload_name(std::string_view display_name);

}  // namespace ws_server
