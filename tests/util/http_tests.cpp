// The HTTP client's limits against loopback peers that stall.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "loopback.hpp"
#include "util/http.hpp"

namespace {

using namespace std::chrono_literals;

using Listener = kktest::Listener;

TEST(HttpClient, TimeOutsEndStalledExchanges) {
    // Connected (the kernel completes the handshake) but never answered.
    Listener silent;
    auto total = util::http::fetch({.url = silent.url()}, {.total_timeout = 300ms});
    ASSERT_FALSE(total);
    EXPECT_TRUE(total.error().starts_with("http: Timeout")) << total.error();

    // A body that starts and then trickles no more.
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    Listener trickle([&](int client) {
        char request[4096];
        (void)::read(client, request, sizeof request);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nab";
        (void)::write(client, head.data(), head.size());
        char byte;
        (void)::read(release[0], &byte, 1);  // held open until the client has given up
    });
    auto slow = util::http::fetch({.url = trickle.url()},
                                  {.total_timeout = 60s, .low_speed_bytes = 1000, .low_speed_time = 1s});
    (void)::write(release[1], "x", 1);
    ::close(release[0]);
    ::close(release[1]);
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().starts_with("http: Timeout")) << slow.error();
}

TEST(HttpClient, OnlyAllowedProtocols) {
    for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
        auto r = util::http::fetch({.url = url}, {});
        ASSERT_FALSE(r) << url;
        EXPECT_TRUE(r.error().starts_with("http: Unsupported protocol")) << r.error();
    }
    Listener never;
    auto plain = util::http::fetch({.url = never.url()}, {.protocols = util::http::Protocols::kHttpsOnly});
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().starts_with("http: Unsupported protocol")) << plain.error();
}

}  // namespace
