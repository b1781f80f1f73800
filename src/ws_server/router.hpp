#pragma once
// What the transport knows of the bridge's flows: a Router opens one
// Conversation per accepted connection and the connection task hands it every
// text message, sends what it answers and closes when it says so.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace ws_server {

// The texts a request streams to its page before its reply. Any thread may
// send; the queue has no bound.
struct ProgressItem {
    bool done = false;
    std::string text;
};
using ProgressChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ProgressItem)>;

class ProgressSender {
public:
    ProgressSender() = default;
    explicit ProgressSender(std::shared_ptr<ProgressChannel> channel) : channel_(std::move(channel)) {}
    void send(std::string text) const {
        if (channel_) channel_->try_send(boost::system::error_code{}, ProgressItem{false, std::move(text)});
    }

private:
    std::shared_ptr<ProgressChannel> channel_;
};

// The answer to one message, and whether the connection waits for another.
struct Reply {
    std::string text;
    bool keep_open = false;
};

// One connection's side of the flows. Its calls come one after another from
// the connection's task, never at once, but for left().
class Conversation {
public:
    virtual ~Conversation() = default;
    // By when the next message must arrive; none: no limit of its own.
    virtual std::optional<std::chrono::steady_clock::time_point> deadline() const = 0;
    // A request of this connection is under way between its messages (a
    // session waits for the page's next step). Otherwise a connection waiting
    // for a message is idle: it gets the transport's idle limit and may make
    // room for a newcomer.
    virtual bool busy() const = 0;
    // The answer to a text message, which it owns (a parse may take its
    // storage); what it sends to `progress` reaches the page first. A throw is
    // answered as an invalid request.
    virtual boost::asio::awaitable<Reply> message(std::string text, ProgressSender progress) = 0;
    // The reply to send when the deadline passed first; the connection then closes.
    virtual boost::asio::awaitable<std::string> expired() = 0;
    // The page has gone (its connection closed or failed) while a message of
    // its is being answered: the cue to withdraw what waits for the user on
    // its behalf. Comes alongside message(), at most once, and returns at
    // once; closed() still follows when the answer is done.
    virtual void left() = 0;
    // The connection has ended, whichever way.
    virtual boost::asio::awaitable<void> closed() = 0;
};

class Router {
public:
    virtual ~Router() = default;
    // A conversation for a connection whose page the handshake admitted.
    virtual std::unique_ptr<Conversation> open(std::string origin) = 0;
};

}  // namespace ws_server
