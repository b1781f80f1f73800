#pragma once
// The local WebSocket service: the accept loop on the listener that start-up
// reserved, the opening handshake with its Origin admission, and one task per
// connection that reads a message, hands it to the router's conversation and
// sends the reply. It knows no flow.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "runtime/runtime.hpp"
#include "ws_server/frame_guard.hpp"
#include "ws_server/read_budget.hpp"
#include "ws_server/router.hpp"
#include "ws_server/slots.hpp"

namespace ws_server {

// The transport's limits and durations.
struct ServerOptions {
    std::uint16_t port = 59001;
    // A client that has not completed its upgrade by then is dropped.
    std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(10);
    std::size_t max_upgrade_request = 16 * 1024;
    // Connections still in their handshake; a newcomer takes the oldest one's slot.
    std::size_t max_handshakes = 256;
    // Upgraded connections; a newcomer takes the slot of the oldest idle one.
    std::size_t max_connections = 1024;
    // An upgraded connection with no request under way that sends no whole
    // message within this is hung up.
    std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(30);
    std::uint64_t max_frame = std::uint64_t{16} << 20;
    std::uint64_t max_message = std::uint64_t{64} << 20;
    // The bytes of messages being read across all connections, taken at a
    // message's first frame (a fragmented one takes `max_message` until its
    // last frame tells its size) and held until it is answered; a message
    // that would pass it is refused as too big (close 1009) for now.
    std::uint64_t read_budget = std::uint64_t{256} << 20;
    // The longest pause after the system runs out of descriptors or memory.
    std::chrono::milliseconds accept_backoff_max{1000};
};

struct Server {
    runtime::Runtime& runtime;
    ServerOptions options;
    // The page origins admitted at the handshake.
    std::vector<std::string> allowed_origins;
    std::shared_ptr<Router> router;
    // What the server's connections share, sized from `options`.
    std::shared_ptr<ConnectionSlots> slots =
        std::make_shared<ConnectionSlots>(options.max_handshakes, options.max_connections);
    std::shared_ptr<ReadBudget> read_budget = std::make_shared<ReadBudget>(options.read_budget);
};

using GuardedStream = FrameGuard<boost::beast::tcp_stream>;
using WebSocket = boost::beast::websocket::stream<GuardedStream>;

// The Origin check: present, printable ASCII or tab only, and equal to an
// entry of the list without regard to ASCII letter case.
bool origin_admitted(std::optional<std::string_view> origin, std::span<const std::string> allowed);

// A refused Origin as a log line may show it: bytes outside printable ASCII
// as \xNN, quotes and backslashes escaped.
std::string escape_for_log(std::string_view text);

// One connection, from the opening handshake (within the time and size
// limits; a refused page gets 403 and no upgrade) to the close.
boost::asio::awaitable<void> handle_connection(std::shared_ptr<Server> server, boost::asio::ip::tcp::socket stream);

// Owns `listener_fd` (a bound, listening socket in blocking mode) and accepts
// on it for the rest of the process. Serves only connections whose other end
// belongs to this account. Ends early only when the listener cannot be set up.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<Server> server, int listener_fd);

}  // namespace ws_server
