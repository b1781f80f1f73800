#pragma once
// The request dispatcher: every page message that the router does not send
// to PAdES or enrollment becomes exactly one reply text here.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ws_flows/bridge.hpp"

namespace ws_server {

inline constexpr const char* kPadesType = "80354763cafbe996";

// Strict JSON, no repair: an object whose "type" is exactly the PAdES id.
bool is_pades_request(std::string_view text);
// The same on the text's strict parse (null when it did not parse).
bool is_pades_request(const nlohmann::json* strict);

// The command number of a strict-JSON object whose "Command" is 8 or 9.
std::optional<int> enrollment_command(std::string_view text);
std::optional<int> enrollment_command(const nlohmann::json* strict);

// `strict`: the text's strict parse when the caller has made it already
// (large messages are parsed once), else none.
boost::asio::awaitable<std::string> handle_request(Bridge& bridge, std::shared_ptr<Page> page, std::string_view text,
                                                   ProgressSender progress,
                                                   std::optional<nlohmann::json> strict = std::nullopt);

// Puts a request into approval and waits for the user: opens the decision
// channel, records the request as shown, shows the pop-up and emits
// "ws-request". The flows that need the user (dispatcher, PAdES, enrollment)
// share it. `ticket` holds the busy flag for the request; `page` sent it.
// When the page goes away meanwhile, the request is withdrawn: its channel
// closes (see end_closed).
boost::asio::awaitable<Received<WsDecision>> await_decision(
    Bridge& bridge, const BusyTicket& ticket, std::shared_ptr<Page> page, WsRequestInfo info,
    std::optional<std::chrono::steady_clock::duration> limit);

// The end of a request that got no decision (time limit or closed channel):
// logged, its hold ended, "ws-result" for the time-out, and the page's reply.
// None (and the hold kept) when a decision arrived.
std::optional<std::string> no_decision(Bridge& bridge, BusyTicket& ticket, const Received<WsDecision>& received);

// The end of a request whose decision channel closed without a value: logged
// and its hold ended; when it was withdrawn because its page left,
// "ws-result" then tells the pop-up so ("page_left").
void end_closed(Bridge& bridge, BusyTicket& ticket);

}  // namespace ws_server
