#pragma once
// The pop-up's answers to a web request that waits in the bridge: approve
// (after the token has accepted the PIN), reject, and the stamp placement of
// a bulk signing. Each answer reaches only the request it names, or, when the
// pop-up names none, the request shown at the moment the command looks; a
// request that began later never receives it. Every command answers null,
// also when nothing waits.
//
// Registering one is one line: the bodies take their decoded arguments and
// give the coroutine of the answer, to be awaited on the runtime.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/answer.hpp"
#include "pkcs11/cert_info.hpp"
#include "pkcs11/types.hpp"
#include "runtime/runtime.hpp"
#include "signing/pdf/placement.hpp"
#include "util/secure_buffer.hpp"
#include "ws_flows/state.hpp"

namespace commands {

struct Approval {
    pkcs11::TokenInfo token;
    std::optional<pkcs11::CertInfo> cert;  // none: an approval without a certificate
    util::SecureString pin;
    std::vector<std::string> files;
    std::optional<std::string> stamp_b64;  // base64 text, decoded before anything else
    bool manual_stamp = false;
    std::optional<std::string> id;  // the request answered; none: the one shown
};

// Checks the PIN on the token (on the worker pool, no lock held), then hands
// the approval to the request that waited when the command looked. A refused
// PIN answers the check's text and leaves the request waiting.
boost::asio::awaitable<Answer> approve_ws_request(runtime::Runtime& runtime, ws_server::WsState& state,
                                                  Approval approval);
// What the pop-up shows of request `id` beyond its summary: {"data": the
// whole data text of a typed request or null, "certificate_serial": the
// serial a tender upload requires or null}; null when `id` is not shown.
Answer get_ws_request_details(const ws_server::WsState& state, std::string_view id);
boost::asio::awaitable<Answer> reject_ws_request(ws_server::WsState& state, std::optional<std::string> id);
boost::asio::awaitable<Answer> submit_bulk_placement(ws_server::WsState& state, signing::pdf::Placement placement,
                                                     std::optional<std::string> stamp_b64,
                                                     std::optional<std::string> id);
boost::asio::awaitable<Answer> cancel_bulk_placement(ws_server::WsState& state, std::optional<std::string> id);

}  // namespace commands
