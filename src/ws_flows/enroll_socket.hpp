#pragma once
// Certificate enrollment for web pages, in two commands on one connection:
// Command 8 has the user approve, the token make a key pair and a PKCS#10
// request, and answers the request with the key's SN; Command 9 brings the
// issued certificate back and stores it beside that key. The token, PIN and
// key id wait in the connection's EnrollSession between the two; a failed or
// abandoned second step removes the key pair again.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/encoding.hpp"
#include "util/result.hpp"
#include "ws_flows/bridge.hpp"

namespace ws_server {

inline constexpr const char* kDefaultCommonName = "KavrelKeyClient";

// {"Command","Status"[,"Message"], extras...} compact, keys sorted.
std::string enroll_resp(int command, std::string_view status, std::optional<std::string_view> message,
                        const std::vector<std::pair<std::string, std::string>>& extra = {});
// The error reply with the user's message for `word`.
std::string enroll_err(int command, std::string_view word);

// The common name from a request's "Data": a string, or the first non-blank
// string among an object's name members; kDefaultCommonName otherwise.
std::string extract_common_name(const nlohmann::json* data);

// A CA's "certificate" text: base64 of the DER, or base64 of PEM text; white
// space around it is ignored. Errors "base64: {}", "inner base64: {}".
// Nothing checks that the bytes are a certificate.
util::Result<util::Bytes> decode_certificate(std::string_view text);

// Commands 8 and 9; the reply text.
boost::asio::awaitable<std::string> enroll(Bridge& bridge, const nlohmann::json& request, int command,
                                           std::shared_ptr<Page> page, std::optional<EnrollSession>& slot);

// Removes the key objects of `session`'s key pair (none when a certificate
// carries its id) and says so on standard error.
boost::asio::awaitable<void> cleanup_enroll_keys(Bridge& bridge, EnrollSession session, std::string_view reason);

}  // namespace ws_server
