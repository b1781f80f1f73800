#pragma once
// A stream layer under the WebSocket stream that reads each incoming frame
// header as the bytes arrive and fails the read when a frame, or the message
// its continuation frames build, is above the limits. So an oversized message
// is refused from its header, before the WebSocket layer buffers any of it.
// It also takes each message's bytes from the server's read budget at the
// message's first frame header, and fails the read when they would pass it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "ws_server/read_budget.hpp"

namespace ws_server {

// The byte-level reader of client frame headers.
class FrameScanner {
public:
    FrameScanner(std::uint64_t max_frame, std::uint64_t max_message, std::shared_ptr<ReadBudget> budget = nullptr)
        : max_frame_(max_frame), max_message_(max_message), budget_(std::move(budget)) {}
    FrameScanner(const FrameScanner&) = delete;
    FrameScanner& operator=(const FrameScanner&) = delete;
    ~FrameScanner() { release(held_); }

    // Feeds received bytes; false once a header breaks a limit or its
    // message would pass the read budget.
    bool feed(const std::uint8_t* data, std::size_t size);
    bool refused() const { return refused_; }
    bool over_budget() const { return over_budget_; }
    // Gives back the budget of a message read (its payload's size) once the
    // connection is done with it.
    void release(std::uint64_t bytes);

private:
    std::uint64_t max_frame_;
    std::uint64_t max_message_;
    std::shared_ptr<ReadBudget> budget_;
    std::uint8_t header_[14]{};
    std::size_t have_ = 0;        // header bytes collected
    std::uint64_t payload_left_ = 0;
    std::uint64_t message_ = 0;   // payload bytes of the current data message
    std::uint64_t reserved_ = 0;  // budget taken for the current data message
    std::uint64_t held_ = 0;      // budget taken and not yet given back
    bool refused_ = false;
    bool over_budget_ = false;

    std::size_t header_size() const;
    bool header_done();
    bool take(std::uint64_t bytes);
};

template <class Next>
class FrameGuard {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    FrameGuard(std::uint64_t max_frame, std::uint64_t max_message, std::shared_ptr<ReadBudget> budget, Args&&... args)
        : next_(std::forward<Args>(args)...), scanner_(max_frame, max_message, std::move(budget)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // Scanning starts with the first byte after the opening handshake.
    void start_scanning() { scanning_ = true; }
    bool refused() const { return scanner_.refused(); }
    bool over_budget() const { return scanner_.over_budget(); }
    void release(std::uint64_t bytes) { scanner_.release(bytes); }
    // Bytes that arrived before scanning began (behind the upgrade request).
    bool scan_received(std::string_view bytes) {
        return scanner_.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                auto executor = boost::asio::get_associated_executor(handler, get_executor());
                next_.async_read_some(
                    buffers, boost::asio::bind_executor(executor, [this, buffers, handler = std::move(handler)](
                                                                       boost::system::error_code ec,
                                                                       std::size_t n) mutable {
                        if (!ec && scanning_ && !scan(buffers, n)) ec = boost::asio::error::message_size;
                        std::move(handler)(ec, n);
                    }));
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    template <class Buffers>
    bool scan(const Buffers& buffers, std::size_t n) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); n > 0 && it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::const_buffer b(*it);
            std::size_t take = std::min(n, b.size());
            if (!scanner_.feed(static_cast<const std::uint8_t*>(b.data()), take)) return false;
            n -= take;
        }
        return true;
    }

    Next next_;
    FrameScanner scanner_;
    bool scanning_ = false;
};

template <class Next>
void teardown(boost::beast::role_type role, FrameGuard<Next>& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameGuard<Next>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace ws_server
