#pragma once
// A one-shot channel between threads: the sender delivers at most one value;
// dropping it unused closes the channel, which the receiver sees as "closed".
// The receiver waits as a coroutine, optionally against a time limit.
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ws_server {

template <class T>
using OneShotChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<OneShotChannel<T>> channel) : channel_(std::move(channel)) {}
    OneShotSender(OneShotSender&& other) noexcept : channel_(std::move(other.channel_)) {}
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            close();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~OneShotSender() { close(); }

    // False when the receiver has gone; the value is then dropped.
    bool send(T value) {
        if (!channel_) return false;
        bool sent = channel_->try_send(boost::system::error_code{}, std::move(value));
        channel_.reset();
        return sent;
    }
    explicit operator bool() const { return channel_ != nullptr; }

private:
    void close() {
        if (channel_) channel_->close();
        channel_.reset();
    }
    std::shared_ptr<OneShotChannel<T>> channel_;
};

template <class T>
struct Received {
    enum class Kind { kValue, kClosed, kTimedOut };
    Kind kind = Kind::kClosed;
    std::optional<T> value;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<OneShotChannel<T>> channel) : channel_(std::move(channel)) {}

    // Waits for the value, the closing or (with a limit) the time limit.
    boost::asio::awaitable<Received<T>> receive(std::optional<std::chrono::steady_clock::duration> limit) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
        Received<T> out;
        if (!limit) {
            auto result = co_await channel_->async_receive(token);
            if (!std::get<0>(result)) {
                out.kind = Received<T>::Kind::kValue;
                out.value.emplace(std::move(std::get<1>(result)));
            }
            co_return out;
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *limit);
        auto first = co_await (channel_->async_receive(token) || timer.async_wait(token));
        if (first.index() == 1) {
            channel_->close();  // a late sender finds nobody
            out.kind = Received<T>::Kind::kTimedOut;
        } else if (!std::get<0>(std::get<0>(first))) {
            out.kind = Received<T>::Kind::kValue;
            out.value.emplace(std::move(std::get<1>(std::get<0>(first))));
        }
        co_return out;
    }

private:
    std::shared_ptr<OneShotChannel<T>> channel_;
};

// A new channel bound to `executor`; capacity one, so sending never waits.
template <class T, class Executor>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot(const Executor& executor) {
    auto channel = std::make_shared<OneShotChannel<T>>(executor, 1);
    return {OneShotSender<T>(channel), OneShotReceiver<T>(channel)};
}

}  // namespace ws_server
