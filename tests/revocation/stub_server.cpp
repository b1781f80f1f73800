/*
 * Serves prepared HTTP replies to tests from a background thread. The constructor binds a port
 * chosen by the system and starts one thread, on which the accept loop and the connections'
 * coroutines run. A connection carries one request: it is read, recorded and matched to a reply
 * under the mutex, then answered and closed, or kept open in silence. The test's thread sets
 * replies and reads the records through the same mutex, so a reply must be set before the request
 * that needs it.
 */
#include "stub_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace kktest {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

StubServer::StubServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Queued before the thread starts, because run() returns at once when it has no work; the
    // pending accept then keeps it going.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

asio::awaitable<void> StubServer::accept_loop() {
    for (;;) {
        tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> StubServer::serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, asio::use_awaitable);
    Seen seen{std::string(request.method_string()), std::string(request[http::field::content_type]),
              std::string(request[http::field::accept]), request.body()};
    Reply reply = reply_for(std::string(request.target()), seen);
    if (reply.hang) {
        // The socket moves into a member because its destructor would close the connection, and
        // the client would see an end instead of waiting.
        hung_.push_back(std::move(socket));
        co_return;
    }
    http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
    response.set(http::field::content_type, reply.content_type);
    if (!reply.location.empty()) response.set(http::field::location, reply.location);
    response.body() = reply.body;
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(socket, response, asio::use_awaitable);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

StubServer::~StubServer() {
    io_.stop();
    thread_.join();
}

std::string StubServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
}

void StubServer::set(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
}

int StubServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

StubServer::Seen StubServer::last(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = last_.find(path);
    return it == last_.end() ? Seen{} : it->second;
}

void StubServer::reset_hits() {
    std::lock_guard lock(mutex_);
    hits_.clear();
    last_.clear();
}

StubServer::Reply StubServer::reply_for(const std::string& path, const Seen& seen) {
    std::lock_guard lock(mutex_);
    // A path without a reply is counted and recorded too, before its 404.
    ++hits_[path];
    last_[path] = seen;
    auto it = replies_.find(path);
    if (it != replies_.end()) return it->second;
    return Reply{404, "<html>not found</html>", "text/html"};
}

}  // namespace kktest
