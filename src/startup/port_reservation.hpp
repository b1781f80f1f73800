#pragma once
// The local WebSocket port: reserved once at start-up with a few retries, and
// told apart as "in use" (another program holds it) or "reserved" (the system
// refuses it to us). Every socket made here is close-on-exec, so programs the
// application starts never keep the port after it quits.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/result.hpp"

namespace run {

inline constexpr std::uint16_t kWsPort = 59001;

struct PortOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = kWsPort;
    int attempts = 10;
    std::chrono::milliseconds pause{300};
    // The bind call. Replaceable so that refusals a host will not produce on
    // demand (a reserved port when running as root) can be exercised.
    std::function<int(int, const sockaddr*, socklen_t)> bind = ::bind;
};

// A bound, listening TCP socket in blocking mode (backlog 128, address reuse on).
class Listener {
public:
    Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    Listener(Listener&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
    Listener& operator=(Listener&& other) noexcept;
    Listener(const Listener&) = delete;
    ~Listener();

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    // Hands the descriptor over (e.g. to an Asio acceptor).
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
    std::uint16_t port_;
};

inline constexpr const char* kPortInUse = "in_use";
inline constexpr const char* kPortReserved = "reserved";

struct PortFailure {
    std::string kind;   // kPortInUse or kPortReserved
    std::string error;  // the system's text for the last refusal
    bool reserved() const { return kind == kPortReserved; }
};

// Binds and listens on options.address:options.port. EACCES (the system keeps
// the port from us) ends the attempts at once as "reserved"; any other failure
// is retried `attempts` times, `pause` apart, and then counts as "in_use". The
// outcome's line ("[WS] bind ...") goes to `err`; earlier failures print nothing.
std::expected<Listener, PortFailure> reserve_port(const PortOptions& options, std::ostream& err);

// Accepts one connection as a close-on-exec socket. The acceptor must be in
// non-blocking mode; waits on it when no connection is pending.
boost::asio::awaitable<util::Result<boost::asio::ip::tcp::socket>> accept_close_on_exec(
    boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace run
