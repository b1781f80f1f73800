#include "ws_server/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "diag/log.hpp"
#include "util/result.hpp"
#include "ws_codec/request_text.hpp"
#include "ws_server/peer_account.hpp"

namespace ws_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string debug_origin(std::string_view origin) {
    std::string out = "Some(\"";
    for (char c : origin) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

awaitable<void> refuse(GuardedStream& stream, unsigned version, http::status status) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = std::string(http::obsolete_reason(status)) + "\n";
    res.prepare_payload();
    (void)co_await http::async_write(stream, res, kTuple);
    error_code ignored;
    stream.next_layer().socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// A message or its failure, from the connection's reader to its task.
struct Incoming {
    error_code error;
    std::string text;
};
using Inbox = asio::experimental::channel<void(error_code, Incoming)>;

struct Connection {
    std::unique_ptr<WebSocket> ws;
    Inbox inbox;
    bool reading = false;    // a read runs or its outcome waits in the inbox
    bool answering = false;  // a message is being answered
    Connection(std::unique_ptr<WebSocket> socket, const asio::any_io_executor& executor)
        : ws(std::move(socket)), inbox(executor, 1) {}

    // The idle wait under way (0: none), and whether its limit passed.
    std::uint64_t idle_wait = 0;
    std::uint64_t idle_waits = 0;
    bool idle_expired = false;

    GuardedStream& guard() { return ws->next_layer(); }
    // Ends the connection at once, on its strand: the pending read or write fails.
    void hang_up() {
        auto& socket = guard().next_layer().socket();
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.cancel(ignored);
    }
};

std::unique_ptr<WebSocket> make_websocket(const Server& server, tcp::socket stream) {
    return std::make_unique<WebSocket>(server.options.max_frame, server.options.max_message, server.read_budget,
                                       std::move(stream));
}

// Reads the next text message: Binary messages are dropped (their bytes given
// back to the read budget at once), Ping and Pong are answered inside the read
// and end nothing.
awaitable<Incoming> read_text(WebSocket& ws) {
    for (;;) {
        Incoming incoming;
        auto buffer = asio::dynamic_buffer(incoming.text);
        auto result = co_await ws.async_read(buffer, kTuple);
        incoming.error = std::get<0>(result);
        if (!incoming.error && !ws.got_text()) {
            ws.next_layer().release(incoming.text.size());
            continue;
        }
        co_return incoming;
    }
}

// Reads the next message as a task of its own, unless a read runs already;
// its outcome goes to the inbox. The read also runs while a message is being
// answered: a page that goes away meanwhile is noticed at once, and the
// conversation told. (A message read then waits in the inbox for its turn.)
void read_ahead(const std::shared_ptr<Connection>& conn, const std::shared_ptr<Conversation>& conversation) {
    if (conn->reading) return;
    conn->reading = true;
    asio::co_spawn(
        conn->ws->get_executor(),
        [conn, conversation]() -> awaitable<void> {
            Incoming incoming = co_await read_text(*conn->ws);
            if (incoming.error && conn->answering && !conn->ws->next_layer().refused()) conversation->left();
            (void)co_await conn->inbox.async_send(error_code{}, std::move(incoming), kTuple);
        },
        asio::detached);
}

// A read's outcome taken out of the inbox: the next read may start, and a
// failure of the channel itself counts as the read's.
Incoming received(Connection& conn, std::tuple<error_code, Incoming>& result) {
    conn.reading = false;
    Incoming incoming = std::move(std::get<1>(result));
    if (std::get<0>(result)) incoming.error = std::get<0>(result);
    return incoming;
}

// The next message; none when the deadline passes first. The deadline does
// not cancel the read, so the time-out reply and the close can still go out
// on the stream.
awaitable<std::optional<Incoming>> next_message(const std::shared_ptr<Connection>& conn,
                                                const std::shared_ptr<Conversation>& conversation,
                                                std::optional<std::chrono::steady_clock::time_point> deadline) {
    using namespace asio::experimental::awaitable_operators;
    read_ahead(conn, conversation);
    std::tuple<error_code, Incoming> result;
    if (!deadline) {
        result = co_await conn->inbox.async_receive(kTuple);
    } else {
        asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
        auto first = co_await (conn->inbox.async_receive(kTuple) || timer.async_wait(kTuple));
        if (first.index() == 1) co_return std::nullopt;
        result = std::move(std::get<0>(first));
    }
    co_return received(*conn, result);
}

std::string duration_text(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// The next message of an idle connection; none, the connection hung up,
// when it has not come within `limit`. Nothing is sent then, so a watchdog
// beside the read hangs up, which fails the read.
awaitable<std::optional<Incoming>> next_message_or_hang_up(const std::shared_ptr<Connection>& conn,
                                                           const std::shared_ptr<Conversation>& conversation,
                                                           std::chrono::steady_clock::duration limit) {
    const std::uint64_t wait = ++conn->idle_waits;
    conn->idle_wait = wait;
    asio::steady_timer watchdog(conn->ws->get_executor(), limit);
    watchdog.async_wait([weak = std::weak_ptr<Connection>(conn), wait, limit](error_code ec) {
        auto c = weak.lock();
        if (ec || !c || c->idle_wait != wait) return;  // cancelled, gone, or the message came first
        diag::log("ws", "no message within " + duration_text(limit) + ", connection closed");
        c->idle_expired = true;
        c->hang_up();
    });
    read_ahead(conn, conversation);
    auto result = co_await conn->inbox.async_receive(kTuple);
    conn->idle_wait = 0;
    Incoming incoming = received(*conn, result);
    if (conn->idle_expired) co_return std::nullopt;
    co_return incoming;
}

awaitable<void> send_text(Connection& conn, std::string_view text) {
    conn.ws->text(true);
    (void)co_await conn.ws->async_write(asio::buffer(text.data(), text.size()), kTuple);
}

awaitable<void> send_reply(Connection& conn, std::string_view reply) {
    diag::log("ws", "resp: " + log_text(reply, kMessageLogLimit));
    co_await send_text(conn, reply);
}

awaitable<void> close(Connection& conn) {
    (void)co_await conn.ws->async_close(websocket::close_reason{}, kTuple);
}

// The conversation's answer, with the texts it streams forwarded before it.
awaitable<Reply> answer_streaming(Conversation& conversation, Connection& conn, std::string text) {
    auto executor = co_await asio::this_coro::executor;
    auto progress = std::make_shared<ProgressChannel>(executor, std::numeric_limits<std::size_t>::max());
    auto reply = std::make_shared<Reply>();
    asio::co_spawn(
        executor,
        [&conversation, text = std::move(text), progress, reply]() mutable -> awaitable<void> {
            try {
                ProgressSender sender(progress);
                *reply = co_await conversation.message(std::move(text), std::move(sender));
            } catch (const std::exception& e) {
                diag::log("ws", std::string("request failed: ") + e.what());
                *reply = Reply{"{\"error\":\"invalid_request\"}", false};
            }
            progress->try_send(error_code{}, ProgressItem{true, {}});
        },
        asio::detached);
    for (;;) {
        auto result = co_await progress->async_receive(kTuple);
        if (std::get<0>(result) || std::get<1>(result).done) break;
        const std::string& text = std::get<1>(result).text;
        diag::log("ws", "stream: " + log_text(text, kStreamLogLimit));
        co_await send_text(conn, text);
    }
    co_return std::move(*reply);
}

// The close frame with status 1009 (too big), written under the WebSocket
// layer after the frame guard has failed the read.
awaitable<void> refuse_too_big(Connection& conn) {
    static constexpr std::uint8_t kClose1009[] = {0x88, 0x02, 0x03, 0xF1};
    auto& socket = conn.ws->next_layer().next_layer().socket();
    (void)co_await asio::async_write(socket, asio::buffer(kClose1009), kTuple);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// The opening handshake on `ws`; the admitted origin. Once the page is
// admitted, before the answer, the connection moves to a connection slot;
// when none can be had the answer is 503.
awaitable<util::Result<std::string>> upgrade(WebSocket& ws, const Server& server, const ConnectionSlots::Ticket& slot) {
    const auto& options = server.options;
    GuardedStream& guarded = ws.next_layer();
    beast::tcp_stream& tcp = guarded.next_layer();
    tcp.expires_after(options.handshake_limit);

    // The raw request, kept: a page may send its first frame right behind it,
    // and those bytes belong to the WebSocket layer.
    std::string raw;
    auto read = co_await asio::async_read_until(guarded, asio::dynamic_buffer(raw, options.max_upgrade_request),
                                                "\r\n\r\n", kTuple);
    if (std::get<0>(read)) co_return util::fail("read upgrade request: " + std::get<0>(read).message());
    const std::size_t header_end = std::get<1>(read);
    http::request_parser<http::empty_body> parser;
    parser.eager(false);
    error_code parse_error;
    parser.put(asio::buffer(raw.data(), header_end), parse_error);
    if (parse_error || !parser.is_header_done())
        co_return util::fail("upgrade request: " + (parse_error ? parse_error.message() : std::string("incomplete")));
    const auto& request = parser.get();

    auto field = request.find(http::field::origin);  // the first of several
    std::optional<std::string_view> origin;
    if (field != request.end()) origin = std::string_view(field->value().data(), field->value().size());
    if (!origin_admitted(origin, server.allowed_origins)) {
        co_await refuse(guarded, request.version(), http::status::forbidden);
        co_return util::fail(origin ? "origin not allowed: \"" + escape_for_log(*origin) + "\"" : "no Origin header");
    }
    if (!server.slots->upgrade(slot)) {
        co_await refuse(guarded, request.version(), http::status::service_unavailable);
        co_return util::fail("every connection slot is held by a request under way");
    }

    ws.read_message_max(options.max_message);
    guarded.start_scanning();
    if (!guarded.scan_received(std::string_view(raw).substr(header_end))) co_return util::fail("frame too big");
    auto accepted = co_await ws.async_accept(asio::buffer(raw), kTuple);
    if (std::get<0>(accepted)) co_return util::fail("websocket accept: " + std::get<0>(accepted).message());
    tcp.expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.handshake_limit;  // the closing handshake
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    co_return std::string(*origin);
}

void log_read_failure(Connection& conn, const Server& server, const error_code& error) {
    std::string why = error.message();
    if (conn.guard().over_budget())
        why = "message refused for now: the " + std::to_string(server.options.read_budget >> 20) +
              " MiB for messages being read are taken";
    diag::log("ws", "read failed, dropping connection: " + why);
}

// The connection after its upgrade: one message at a time, each answered by
// the conversation, until a reply closes it or the page goes.
awaitable<void> converse(const Server& server, const std::shared_ptr<Connection>& conn,
                         const ConnectionSlots::Ticket& slot, const std::shared_ptr<Conversation>& conversation) {
    for (;;) {
        // Waiting with no request under way is idle: the idle limit applies
        // and the slot may go to a newcomer.
        const auto deadline = conversation->deadline();
        const bool idle = !deadline && !conversation->busy();
        server.slots->set_idle(slot, idle);
        std::optional<Incoming> next;
        if (idle)
            next = co_await next_message_or_hang_up(conn, conversation, server.options.idle_limit);
        else
            next = co_await next_message(conn, conversation, deadline);
        server.slots->set_idle(slot, false);
        if (!next && idle) co_return;
        if (!next) {
            const std::string timeout = co_await conversation->expired();
            co_await send_reply(*conn, timeout);
            co_await close(*conn);
            co_return;
        }
        if (next->error) {
            if (next->error != websocket::error::closed && next->error != asio::error::eof) {
                log_read_failure(*conn, server, next->error);
                if (conn->guard().refused()) co_await refuse_too_big(*conn);
            }
            co_return;
        }
        // The message's bytes count against the read budget until it is answered.
        const std::size_t size = next->text.size();
        conn->answering = true;
        read_ahead(conn, conversation);
        Reply reply = co_await answer_streaming(*conversation, *conn, std::move(next->text));
        conn->answering = false;
        conn->guard().release(size);
        co_await send_reply(*conn, reply.text);
        if (!reply.keep_open) {
            co_await close(*conn);
            co_return;
        }
    }
}

// Another account's process can connect and send any Origin, and a browser
// runs as the user: only the user's own processes are served. When the
// owner of the other end cannot be found the connection is refused as well:
// serving it would let through exactly what the check is for; the log says
// why, so a system whose kernel lacks socket diagnostics is told apart.
bool peer_is_this_account(int fd) {
    auto owner = peer_socket_owner(fd);
    if (!owner) {
        diag::log("ws", "connection refused before the upgrade: the peer's account is unknown (" + owner.error() + ")");
        return false;
    }
    if (*owner != ::getuid()) {
        diag::log("ws", "connection refused before the upgrade: the peer belongs to another account (uid " +
                            std::to_string(*owner) + ")");
        return false;
    }
    return true;
}

}  // namespace

bool origin_admitted(std::optional<std::string_view> origin, std::span<const std::string> allowed) {
    if (!origin) return false;
    for (unsigned char c : *origin)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    for (const auto& entry : allowed)
        if (ascii_iequal(*origin, entry)) return true;
    return false;
}

std::string escape_for_log(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

awaitable<void> handle_connection(std::shared_ptr<Server> server, tcp::socket stream) {
    const auto executor = co_await asio::this_coro::executor;  // the connection's strand
    auto conn = std::make_shared<Connection>(make_websocket(*server, std::move(stream)), executor);
    ConnectionSlots::Ticket slot = server->slots->enter([executor, weak = std::weak_ptr<Connection>(conn)] {
        asio::post(executor, [weak] {
            if (auto c = weak.lock()) c->hang_up();
        });
    });
    auto origin = co_await upgrade(*conn->ws, *server, slot);
    if (!origin) {
        diag::log("ws", "handshake failed: " + origin.error());
        co_return;
    }
    diag::log("ws", "connection accepted (origin=" + debug_origin(*origin) + ")");
    std::shared_ptr<Conversation> conversation = server->router->open(std::move(*origin));
    co_await converse(*server, conn, slot, conversation);
    co_await conversation->closed();
}

awaitable<void> accept_loop(std::shared_ptr<Server> server, int listener_fd) {
    int flags = ::fcntl(listener_fd, F_GETFL);
    if (flags < 0 || ::fcntl(listener_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        diag::report("ws", "[WS] set_nonblocking failed: " + std::string(std::strerror(errno)));
        ::close(listener_fd);
        co_return;
    }
    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    error_code ec;
    acceptor.assign(tcp::v4(), listener_fd, ec);
    if (ec) {
        diag::report("ws", "[WS] from_std failed: " + ec.message());
        ::close(listener_fd);
        co_return;
    }
    diag::report("ws", "[WS] Listening on ws://127.0.0.1:" + std::to_string(server->options.port));

    asio::steady_timer pause(acceptor.get_executor());
    std::chrono::milliseconds backoff{0};
    for (;;) {
        int client = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            const int err = errno;
            bool wait_failed = false;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                auto waited = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
                wait_failed = static_cast<bool>(std::get<0>(waited));
            }
            if (wait_failed || (err != EAGAIN && err != EWOULDBLOCK && err != ECONNABORTED && err != EINTR)) {
                // Out of descriptors or memory (or worse): wait, doubling up to the cap.
                backoff = backoff.count() == 0 ? std::chrono::milliseconds(10)
                                               : std::min(backoff * 2, server->options.accept_backoff_max);
                pause.expires_after(backoff);
                (void)co_await pause.async_wait(kTuple);
            }
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        if (!peer_is_this_account(client)) {
            ::close(client);
            continue;
        }
        tcp::socket socket(asio::make_strand(server->runtime.io()));
        socket.assign(tcp::v4(), client, ec);
        if (ec) {
            ::close(client);
            continue;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor, handle_connection(server, std::move(socket)), [](std::exception_ptr failure) {
            if (!failure) return;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                diag::log("ws", std::string("connection task failed: ") + e.what());
            }
        });
    }
}

}  // namespace ws_server
