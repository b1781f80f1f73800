// The bridge side by side with a bare Boost.Beast echo server on loopback.
//   kk_ws_bench serve ours|echo PORT   runs a server until killed
//   kk_ws_bench latency PORT N         N sequential version requests: connect,
//                                      upgrade, request, reply; times in µs
//   kk_ws_bench concurrent PORT N      N clients at once; how many were answered
//   kk_ws_bench big PORT MIB           one message of MIB MiB (16 MiB frames)
//   kk_ws_bench many PORT N MIB        N clients upgraded, then each sends a
//                                      message of MIB MiB at once; how many
//                                      were answered and how many refused
//   kk_ws_bench idle PORT N SECONDS    N upgraded sockets held idle
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "runtime/runtime.hpp"
#include "ws_flows/router.hpp"
#include "ws_server/server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Both ends share this constant: serve() hands it to the Bridge and Client::open sends it as the
// Origin header, so change them together.
const std::string kOrigin = "http://bench.local";
const std::string kVersion = "{\"Command\":99}";

// Stands in for the desktop side of the bridge, so serve() can run without a window: notifications
// and events are dropped, and the popup call returns false.
class NullUi : public ws_server::BridgeUi {
public:
    bool show_popup() override { return false; }
    void notify(const std::string&, const std::string&) override {}
    util::Status emit(const std::string&, const std::string&) override { return {}; }
};

// Returns a listening socket on loopback only, or ends the process. A failed socket() needs no
// check of its own, since bind then fails on the bad descriptor.
int listen_on(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The long backlog lets a burst of clients from the concurrent and many modes queue in the
    // kernel until they are accepted.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    return fd;
}

// The bare echo: upgrade, read one message, send it back, close. Same
// number of I/O threads as the bridge's runtime, one strand per connection.
asio::awaitable<void> echo_session(tcp::socket socket) {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    // Beast's default limit is 16 MiB, which would end the read on the larger messages of the big
    // and many modes.
    ws.read_message_max(std::uint64_t{64} << 20);
    co_await ws.async_accept(asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    // Replies with the same message type, text or binary, as the one received.
    ws.text(ws.got_text());
    co_await ws.async_write(buffer.data(), asio::use_awaitable);
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
}

asio::awaitable<void> echo_accept(asio::io_context& io, int fd) {
    // The acceptor takes over the descriptor and closes it when destroyed. The protocol given here
    // must match the AF_INET socket made by listen_on.
    tcp::acceptor acceptor(io, tcp::v4(), fd);
    for (;;) {
        tcp::socket socket(asio::make_strand(io));
        co_await acceptor.async_accept(socket, asio::use_awaitable);
        // An exception that ends a session, such as a client hanging up midway, lands in this
        // empty handler, so the accept loop and the other sessions go on.
        asio::co_spawn(socket.get_executor(), echo_session(std::move(socket)), [](std::exception_ptr) {});
    }
}

int serve(const std::string& which, std::uint16_t port) {
    int fd = listen_on(port);
    runtime::Runtime rt;
    if (which == "echo") {
        asio::co_spawn(rt.io(), echo_accept(rt.io(), fd), asio::detached);
    } else {
        ws_server::BridgeOptions options;
        options.port = port;
        auto bridge = std::make_shared<ws_server::Bridge>(
            ws_server::Bridge{rt, std::make_shared<ws_server::WsState>(), std::make_shared<NullUi>(), {kOrigin}, options,
                              {}, ws_server::default_handlers()});
        asio::co_spawn(rt.io(), ws_server::accept_loop(ws_server::bridge_server(bridge), fd), asio::detached);
    }
    // The socket has been listening since listen_on, so a client that connects on seeing this line
    // is queued even if the accept loop has not run yet. std::endl flushes, so a script reading
    // through a pipe sees it at once.
    std::cout << "ready" << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A blocking client used by one thread at a time. The io_context is never run because only
// synchronous calls are made; it is declared before ws because ws is built on it and must be
// destroyed first. Except for close(), failures are thrown.
struct Client {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};

    void open(std::uint16_t port) {
        ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
        // The decorator is applied while the upgrade request is built, so it has to be set before
        // the handshake.
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::origin, kOrigin); }));
        ws.handshake("127.0.0.1", "/");
        ws.read_message_max(0);  // the echo answers big messages in kind
    }
    std::string ask(const std::string& text) {
        ws.text(true);
        ws.write(asio::buffer(text));
        beast::flat_buffer buffer;
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    void close() {
        // The error is taken and ignored because the server may have closed first, as the echo
        // does right after its reply.
        beast::error_code ec;
        ws.close(websocket::close_code::normal, ec);
    }
};

// Takes a copy to sort, so the caller's order is kept. v must not be empty. With 200 values, p =
// 0.99 picks index 198; the min keeps p = 1 inside the vector.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Each round uses a new connection. "cycle" runs from before the connect to the reply, "request"
// only from sending to the reply; the closing handshake is in neither.
int latency(std::uint16_t port, int n) {
    std::vector<double> cycle, request;
    for (int i = 0; i < n + 50; ++i) {  // the first 50 warm up
        auto t0 = std::chrono::steady_clock::now();
        Client c;
        c.open(port);
        auto t1 = std::chrono::steady_clock::now();
        std::string reply = c.ask(kVersion);
        auto t2 = std::chrono::steady_clock::now();
        c.close();
        if (reply.empty()) return 1;
        if (i < 50) continue;
        cycle.push_back(std::chrono::duration<double, std::micro>(t2 - t0).count());
        request.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    std::printf("request_p50_us=%.1f request_p99_us=%.1f cycle_p50_us=%.1f cycle_p99_us=%.1f\n",
                percentile(request, 0.5), percentile(request, 0.99), percentile(cycle, 0.5), percentile(cycle, 0.99));
    return 0;
}

int concurrent(std::uint16_t port, int n) {
    std::atomic<int> answered{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&] {
            try {
                Client c;
                c.open(port);
                ++ready;
                while (ready.load() < n) std::this_thread::yield();  // all upgraded, then all ask at once
                if (!c.ask(kVersion).empty()) ++answered;
                c.close();
            } catch (const std::exception& e) {
                // A client that fails to open must still count as ready, or the others would spin
                // forever. If ask() throws instead, the client is counted twice, which is harmless
                // because the barrier has already been passed by then.
                ++ready;
                std::fprintf(stderr, "client: %s\n", e.what());
            }
        });
    }
    // The clock starts once all threads are launched, so the figure includes whatever connecting
    // and upgrading is still under way, not just the requests.
    auto t0 = std::chrono::steady_clock::now();
    for (auto& t : threads) t.join();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("answered=%d of %d in %.0f ms\n", answered.load(), n, ms);
    return answered.load() == n ? 0 : 1;
}

// A version request padded to the size: the bridge parses all of it.
std::string padded_version(int mib) {
    std::string text = "{\"Command\":99,\"pad\":\"";
    std::size_t total = static_cast<std::size_t>(mib) << 20;
    // The 2 leaves room for the closing quote and brace. For 1 MiB the head is 21 bytes, so
    // 1048576 - 21 - 2 = 1048553 fill characters make the total exact. mib must be at least 1, or
    // the subtraction wraps.
    text.append(total - text.size() - 2, 'x');
    text += "\"}";
    return text;
}

int big(std::uint16_t port, int mib) {
    const std::string text = padded_version(mib);
    Client c;
    c.open(port);
    // With fragmenting on, the write buffer size bounds each frame, so a large message leaves as
    // several frames.
    c.ws.auto_fragment(true);
    c.ws.write_buffer_bytes(std::size_t{8} << 20);
    auto t0 = std::chrono::steady_clock::now();
    std::string reply = c.ask(text);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    c.close();
    std::printf("reply_bytes=%zu in %.0f ms\n", reply.size(), ms);
    return reply.empty() ? 1 : 0;
}

int many(std::uint16_t port, int n, int mib) {
    const std::string text = padded_version(mib);  // one copy, sent by every client
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&] {
            // Opening and asking have separate try blocks so that each client passes the ready
            // count exactly once, whether or not it connected; an exception leaving the thread
            // would end the process.
            Client c;
            try {
                c.open(port);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "client: %s\n", e.what());
            }
            ++ready;
            while (ready.load() < n) std::this_thread::yield();  // all upgraded, then all send at once
            try {
                c.ws.auto_fragment(true);
                // Each client masks its frames in its own write buffer, so the shared text is
                // never changed and sending costs about 1 MiB per client rather than a full copy
                // of the message.
                c.ws.write_buffer_bytes(std::size_t{1} << 20);
                if (!c.ask(text).empty()) ++answered;
                c.close();
            } catch (const std::exception&) {
                ++refused;  // closed with 1009, or reset while still sending
            }
        });
    }
    auto t0 = std::chrono::steady_clock::now();
    for (auto& t : threads) t.join();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("answered=%d refused=%d of %d in %.0f ms\n", answered.load(), refused.load(), n, ms);
    // Refusals are an expected result here, so one answered client is enough for success, whereas
    // concurrent() requires all of them.
    return answered.load() > 0 ? 0 : 1;
}

int idle(std::uint16_t port, int n, int seconds) {
    // Held through pointers because a Client owns an io_context, which cannot be moved when the
    // vector grows.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<Client>());
        clients.back()->open(port);
    }
    std::cout << "open " << n << std::endl;
    // The gap between the two printed lines is the time in which the server can be measured from
    // outside. No read runs meanwhile, so pings are not answered; afterwards the sockets are
    // dropped without a closing handshake.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::cout << "closing" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    // A known mode with too few operands matches none of these tests and falls through to the
    // usage line and status 2.
    if (a.size() >= 3 && a[0] == "serve") return serve(a[1], static_cast<std::uint16_t>(std::stoi(a[2])));
    if (a.size() >= 3 && a[0] == "latency") return latency(static_cast<std::uint16_t>(std::stoi(a[1])), std::stoi(a[2]));
    if (a.size() >= 3 && a[0] == "concurrent")
        return concurrent(static_cast<std::uint16_t>(std::stoi(a[1])), std::stoi(a[2]));
    if (a.size() >= 3 && a[0] == "big") return big(static_cast<std::uint16_t>(std::stoi(a[1])), std::stoi(a[2]));
    if (a.size() >= 4 && a[0] == "many")
        return many(static_cast<std::uint16_t>(std::stoi(a[1])), std::stoi(a[2]), std::stoi(a[3]));
    if (a.size() >= 4 && a[0] == "idle")
        return idle(static_cast<std::uint16_t>(std::stoi(a[1])), std::stoi(a[2]), std::stoi(a[3]));
    std::cerr << "usage: see the head of ws_bench.cpp\n";
    return 2;
}
