#include "ws_server/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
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
#include "revocation/check.hpp"
#include "util/json.hpp"
#include "ws_server/dispatch.hpp"
#include "ws_server/enroll_socket.hpp"
#include "ws_server/pades.hpp"
#include "ws_server/portal.hpp"
#include "ws_server/request_text.hpp"
#include "ws_server/typed_sign.hpp"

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

std::atomic<std::size_t> g_open_connections{0};

struct ConnectionCount {
    ConnectionCount() = default;
    ConnectionCount(const ConnectionCount&) = delete;
    ~ConnectionCount() { --g_open_connections; }
};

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

awaitable<void> refuse(GuardedStream& stream, unsigned version) {
    http::response<http::string_body> res{http::status::forbidden, version};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = "Forbidden\n";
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
    Connection(std::unique_ptr<WebSocket> socket, const asio::any_io_executor& executor)
        : ws(std::move(socket)), inbox(executor, 1) {}
};

// Reads the next text message: Binary messages are dropped, Ping and Pong are
// answered inside the read and end nothing.
awaitable<Incoming> read_text(WebSocket& ws) {
    for (;;) {
        Incoming incoming;
        auto buffer = asio::dynamic_buffer(incoming.text);
        auto result = co_await ws.async_read(buffer, kTuple);
        incoming.error = std::get<0>(result);
        if (!incoming.error && !ws.got_text()) continue;
        co_return incoming;
    }
}

// The next message; none when the deadline passes first. Against a deadline
// the read runs as a task of its own that the deadline does not cancel, so
// the time-out reply and the close can still go out on the stream.
awaitable<std::optional<Incoming>> next_message(const std::shared_ptr<Connection>& conn,
                                                std::optional<std::chrono::steady_clock::time_point> deadline) {
    using namespace asio::experimental::awaitable_operators;
    if (!deadline) co_return co_await read_text(*conn->ws);
    asio::co_spawn(
        conn->ws->get_executor(),
        [conn]() -> awaitable<void> {
            Incoming incoming = co_await read_text(*conn->ws);
            (void)co_await conn->inbox.async_send(error_code{}, std::move(incoming), kTuple);
        },
        asio::detached);
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    auto first = co_await (conn->inbox.async_receive(kTuple) || timer.async_wait(kTuple));
    if (first.index() == 1) co_return std::nullopt;
    auto& result = std::get<0>(first);
    Incoming incoming = std::move(std::get<1>(result));
    if (std::get<0>(result)) incoming.error = std::get<0>(result);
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

// The dispatcher, with the texts it streams forwarded before its reply.
awaitable<std::string> dispatch_streaming(Bridge& bridge, Connection& conn, const std::string& origin,
                                          const std::string& text, std::optional<nlohmann::json> strict) {
    auto executor = co_await asio::this_coro::executor;
    auto progress = std::make_shared<ProgressChannel>(executor, std::numeric_limits<std::size_t>::max());
    auto reply = std::make_shared<std::string>();
    asio::co_spawn(
        executor,
        [&bridge, origin, &text, progress, reply, strict = std::move(strict)]() mutable -> awaitable<void> {
            try {
                ProgressSender sender(progress);
                *reply = co_await handle_request(bridge, origin, text, std::move(sender), std::move(strict));
            } catch (const std::exception& e) {
                diag::log("ws", std::string("request failed: ") + e.what());
                *reply = "{\"error\":\"invalid_request\"}";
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

awaitable<void> end_connection(Bridge& bridge, std::optional<PadesSession>& pades,
                               std::optional<EnrollSession>& enroll) {
    if (enroll) {
        std::cerr << "[WS] enroll abandoned before Command 9" << std::endl;
        EnrollSession session = std::move(*enroll);
        enroll.reset();
        const RequestId id = session.id;
        const std::string_view reason = "abandoned";
        co_await bridge.handlers.cleanup_enroll_keys(bridge, std::move(session), reason);
        emit_ws_result(*bridge.ui, id, false, "enroll_incomplete");
        bridge.state->clear_pending(id);
    }
    if (pades) {
        diag::log("ws", "pades abandoned before toSign");
        const RequestId id = pades->id;
        pades.reset();
        emit_ws_result(*bridge.ui, id, false, "pades_incomplete");
        bridge.state->clear_pending(id);
    }
}

// One message routed; true when the connection stays open for the next.
awaitable<bool> route(Bridge& bridge, Connection& conn, const std::string& origin, std::string& text,
                      std::optional<PadesSession>& pades, std::optional<EnrollSession>& enroll) {
    if (pades) {
        PadesSession session = std::move(*pades);
        pades.reset();
        std::string reply = co_await bridge.handlers.pades_phase_two(bridge, std::move(session), text);
        co_await send_reply(conn, reply);
        co_return false;
    }
    diag::log("ws", "recv: " + log_text(text, kMessageLogLimit));
    // One strict parse serves every routing test and the dispatcher. It takes
    // the text's storage when it succeeds (a large value then costs its size
    // once); the text is needed only when the parse fails.
    std::optional<nlohmann::json> strict;
    if (auto parsed = util::json::parse_taking(text)) strict.emplace(std::move(*parsed));
    const nlohmann::json* value = strict ? &*strict : nullptr;
    if (is_pades_request(value)) {
        std::string reply = co_await bridge.handlers.pades_phase_one(bridge, origin, *value, pades);
        co_await send_reply(conn, reply);
        co_return pades.has_value();
    }
    if (auto command = enrollment_command(value)) {
        std::string reply = co_await bridge.handlers.enroll(bridge, *value, *command, origin, enroll);
        co_await send_reply(conn, reply);
        co_return *command == 8 && enroll.has_value();
    }
    std::string reply = co_await dispatch_streaming(bridge, conn, origin, text, std::move(strict));
    co_await send_reply(conn, reply);
    co_return false;
}

awaitable<void> serve(std::shared_ptr<Bridge> bridge, tcp::socket stream) {
    auto handshake = co_await accept_handshake(std::move(stream), *bridge);
    if (!handshake) {
        diag::log("ws", "handshake failed: " + handshake.error());
        co_return;
    }
    const std::string origin = std::move(handshake->origin);
    auto conn = std::make_shared<Connection>(std::move(handshake->socket), co_await asio::this_coro::executor);
    diag::log("ws", "connection accepted (origin=" + debug_origin(origin) + ")");

    std::optional<PadesSession> pades;
    std::optional<EnrollSession> enroll;
    std::optional<Incoming> next;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool open = true;
    while (open) {
        deadline.reset();
        if (pades) deadline = pades->deadline;
        next = co_await next_message(conn, deadline);
        if (!next) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bridge->options.pades_phase_two_limit);
            diag::log("ws", "pades: no toSign within " + std::to_string(seconds.count()) + "s → timeout");
            const RequestId id = pades->id;
            pades.reset();
            emit_ws_result(*bridge->ui, id, false, "timeout");
            bridge->state->clear_pending(id);
            const std::string timeout = "{\"error\":\"timeout\"}";
            co_await send_reply(*conn, timeout);
            co_await close(*conn);
            break;
        }
        if (next->error) {
            if (next->error != websocket::error::closed && next->error != asio::error::eof) {
                diag::log("ws", "read failed, dropping connection: " + next->error.message());
                if (conn->ws->next_layer().refused()) co_await refuse_too_big(*conn);
            }
            break;
        }
        open = co_await route(*bridge, *conn, origin, next->text, pades, enroll);
        if (!open) co_await close(*conn);
    }
    co_await end_connection(*bridge, pades, enroll);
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

awaitable<util::Result<Handshake>> accept_handshake(tcp::socket stream, const Bridge& bridge) {
    const auto& options = bridge.options;
    auto ws = std::make_unique<WebSocket>(options.max_frame, options.max_message, std::move(stream));
    GuardedStream& guarded = ws->next_layer();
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
    if (!origin_admitted(origin, bridge.allowed_origins)) {
        co_await refuse(guarded, request.version());
        co_return util::fail(origin ? "origin not allowed: \"" + escape_for_log(*origin) + "\"" : "no Origin header");
    }

    ws->read_message_max(options.max_message);
    guarded.start_scanning();
    if (!guarded.scan_received(std::string_view(raw).substr(header_end))) co_return util::fail("frame too big");
    auto accepted = co_await ws->async_accept(asio::buffer(raw), kTuple);
    if (std::get<0>(accepted)) co_return util::fail("websocket accept: " + std::get<0>(accepted).message());
    tcp.expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.handshake_limit;  // the closing handshake
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->set_option(timeouts);
    co_return Handshake{std::move(ws), std::string(*origin)};
}

awaitable<void> handle_connection(std::shared_ptr<Bridge> bridge, tcp::socket stream) {
    ConnectionCount counted;
    co_await serve(std::move(bridge), std::move(stream));
}

std::size_t open_connections() { return g_open_connections.load(); }

awaitable<void> accept_loop(std::shared_ptr<Bridge> bridge, int listener_fd) {
    int flags = ::fcntl(listener_fd, F_GETFL);
    if (flags < 0 || ::fcntl(listener_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        std::cerr << "[WS] set_nonblocking failed: " << std::strerror(errno) << std::endl;
        ::close(listener_fd);
        co_return;
    }
    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    error_code ec;
    acceptor.assign(tcp::v4(), listener_fd, ec);
    if (ec) {
        std::cerr << "[WS] from_std failed: " << ec.message() << std::endl;
        ::close(listener_fd);
        co_return;
    }
    std::cerr << "[WS] Listening on ws://127.0.0.1:" << bridge->options.port << std::endl;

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
                                               : std::min(backoff * 2, bridge->options.accept_backoff_max);
                pause.expires_after(backoff);
                (void)co_await pause.async_wait(kTuple);
            }
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        if (g_open_connections.load() >= bridge->options.max_connections) {
            ::close(client);
            continue;
        }
        tcp::socket socket(asio::make_strand(bridge->runtime.io()));
        socket.assign(tcp::v4(), client, ec);
        if (ec) {
            ::close(client);
            continue;
        }
        ++g_open_connections;
        auto executor = socket.get_executor();
        asio::co_spawn(executor, handle_connection(bridge, std::move(socket)), [](std::exception_ptr failure) {
            if (!failure) return;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                diag::log("ws", std::string("connection task failed: ") + e.what());
            }
        });
    }
}

Handlers default_handlers() {
    Handlers h;
    h.check_certificate = [](Bridge& bridge, const pkcs11::CertInfo& cert) -> awaitable<util::Status> {
        co_return co_await revocation::check(bridge.runtime.workers(), cert.raw_der, bridge.revocation);
    };
    h.sign_request = sign_request;
    h.execute_command = portal_commands();
    h.pades_phase_one = pades_phase_one;
    h.pades_phase_two = pades_phase_two;
    h.enroll = enroll;
    h.cleanup_enroll_keys = cleanup_enroll_keys;
    return h;
}

}  // namespace ws_server
