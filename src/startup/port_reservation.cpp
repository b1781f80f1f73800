/*
 * Binds and listens on the program's port, trying again while that fails, and accepts connections
 * as asio sockets. reserve_port repeats try_listen, and a Listener owns the descriptor from the
 * moment it exists, so a failed attempt has closed its socket before the next one starts.
 * Accepting is separate: a coroutine that works on an acceptor its caller supplies.
 */
#include "startup/port_reservation.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace run {

// Closes the socket held so far before taking over the other's. Without the self check, a listener
// moved onto itself would close its own socket. The source is left at -1, so its destructor closes
// nothing.
Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
    }
    return *this;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// One attempt; returns the listener or the errno of the failing step.
std::expected<Listener, int> try_listen(const PortOptions& options) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.port);
    if (::inet_pton(AF_INET, options.address.c_str(), &addr.sin_addr) != 1) return std::unexpected(EINVAL);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    // Owned from here on, so each early return below closes the socket. The errno is copied into
    // the result before that close runs and could change it.
    Listener listener(fd, options.port);
    int on = 1;
    // Lets a restarted program bind while old connections on the port are still in TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(errno);
    if (options.bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
    if (::listen(fd, 128) != 0) return std::unexpected(errno);
    return listener;
}

}  // namespace

std::expected<Listener, PortFailure> reserve_port(const PortOptions& options, std::ostream& err) {
    for (int attempt = 1;; ++attempt) {
        auto listener = try_listen(options);
        if (listener) return std::move(*listener);
        int code = listener.error();
        // A permission refusal will not pass by waiting, so it ends the loop at once.
        if (code == EACCES) {
            err << "[WS] bind " << options.port << " refused as reserved: " << std::strerror(code) << std::endl;
            return std::unexpected(PortFailure{kPortReserved, std::strerror(code)});
        }
        // Any other code is retried and finally reported as kPortInUse. With attempts at 3 there
        // are three binds and two pauses; the first bind happens whatever the number.
        if (attempt >= options.attempts) {
            err << "[WS] bind " << options.port << " failed: " << std::strerror(code) << std::endl;
            return std::unexpected(PortFailure{kPortInUse, std::strerror(code)});
        }
        std::this_thread::sleep_for(options.pause);
    }
}

// The acceptor's native socket must be non-blocking, or accept4 would hold up the thread instead
// of answering EAGAIN.
boost::asio::awaitable<util::Result<boost::asio::ip::tcp::socket>> accept_close_on_exec(
    boost::asio::ip::tcp::acceptor& acceptor) {
    using boost::asio::ip::tcp;
    for (;;) {
        // accept4 sets close-on-exec atomically: no window in which a program
        // started from another thread could inherit the connection.
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            tcp::socket socket(acceptor.get_executor());
            boost::system::error_code ec;
            socket.assign(tcp::v4(), fd, ec);
            // The socket object owns the descriptor only once assign succeeds, so a failure has to
            // close it here.
            if (ec) {
                ::close(fd);
                co_return util::fail("accept: " + ec.message());
            }
            co_return std::move(socket);
        }
        int code = errno;
        // These codes concern this one attempt, not the listening socket: the coroutine suspends
        // until the socket is readable, then accepts again.
        if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED) {
            auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return util::fail("accept: " + ec.message());
            continue;
        }
        co_return util::fail(std::string("accept: ") + std::strerror(code));
    }
}

}  // namespace run
