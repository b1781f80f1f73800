// The HTTP client's limits against loopback peers that stall.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "loopback.hpp"
#include "test_support.hpp"
#include "util/http.hpp"

namespace {

using namespace std::chrono_literals;

using Listener = kktest::Listener;

// Two separate limits are tried: the total time against a peer that sends nothing, and the
// low-speed limit against one that stops partway.
TEST(HttpClient, TimeOutsEndStalledExchanges) {
    // Connected (the kernel completes the handshake) but never answered.
    Listener silent;
    auto total = util::http::fetch({.url = silent.url()}, {.total_timeout = 300ms});
    ASSERT_FALSE(total);
    EXPECT_TRUE(total.error().starts_with("http: Timeout")) << total.error();

    // A body that starts and then trickles no more.
    int release[2];
    // The pipe keeps the handler waiting, and so the connection open. If it returned early, the
    // client would see a body cut short rather than a stall.
    ASSERT_EQ(::pipe(release), 0);
    Listener trickle([&](int client) {
        char request[4096];
        (void)::read(client, request, sizeof request);
        // Promises 100000 bytes and sends 2, so the client has good reason to go on waiting.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nab";
        (void)::write(client, head.data(), head.size());
        char byte;
        (void)::read(release[0], &byte, 1);  // held open until the client has given up
    });
    // The total of 60 s is far out of reach, so only the low-speed limit, under 1000 bytes a
    // second for 1 s, can end this soon.
    auto slow = util::http::fetch({.url = trickle.url()},
                                  {.total_timeout = 60s, .low_speed_bytes = 1000, .low_speed_time = 1s});
    (void)::write(release[1], "x", 1);
    ::close(release[0]);
    ::close(release[1]);
    // Checked only after the handler is released, so a failing assertion cannot leave it blocked
    // on the pipe.
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().starts_with("http: Timeout")) << slow.error();
}

TEST(HttpClient, OnlyAllowedProtocols) {
    for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
        auto r = util::http::fetch({.url = url}, {});
        ASSERT_FALSE(r) << url;
        EXPECT_TRUE(r.error().starts_with("http: Unsupported protocol")) << r.error();
    }
    // A live plain-http peer, so the refusal comes from the protocol limit and not from a failed
    // connection.
    Listener never;
    auto plain = util::http::fetch({.url = never.url()}, {.protocols = util::http::Protocols::kHttpsOnly});
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().starts_with("http: Unsupported protocol")) << plain.error();
}

// A form as a portal receives it: parts in order, a file part streamed from
// disk with its content type, and a file name that cannot break its header.
TEST(HttpClient, MultipartFormParts) {
    kktest::TempDir dir;
    // The length is given because the content holds a NUL, where a plain literal would end: 8 + 2
    // + 1 + 6 + 1 = 18 bytes.
    const std::string content("%PDF-1.4\r\n\0binary\xff", 18);
    const auto file = dir / "signed.pdf";
    {
        // Binary mode keeps the bytes as they are, and the end of the block closes the file, so
        // all of it is on disk before the upload.
        std::ofstream out(file, std::ios::binary);
        out << content;
    }
    std::string received;
    Listener portal([&](int client) {
        char buffer[4096];
        // Reads until the closing boundary, which ends in "--\r\n". That stands at the very end of
        // the body, so searching the last 6 bytes is enough: with 500 received, the search starts
        // at 494.
        for (ssize_t n; received.find("--\r\n", received.size() > 6 ? received.size() - 6 : 0) == std::string::npos &&
                        (n = ::read(client, buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n1";
        (void)::write(client, reply.data(), reply.size());
    });
    util::http::Request request{.url = portal.url("/up"), .post = true};
    // Written raw, the quote would end the file name and the CR LF would start a new header line.
    request.form = {{.name = "file", .file = file, .file_name = "a\"b\r\nX-Evil: 1.pdf", .content_type = "application/pdf"},
                    {.name = "token", .value = "12 34"},
                    {.name = "OTP", .value = "12 34"}};
    auto answer = util::http::fetch(request, {});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);

    EXPECT_NE(received.find("Content-Type: multipart/form-data; boundary="), std::string::npos) << received;
    EXPECT_EQ(received.find("X-Evil: 1.pdf\r\n"), std::string::npos) << received;
    // The quote arrives as %22 and CR LF as %0D%0A, all within one header line; the content must
    // follow byte for byte, NUL included.
    const auto file_part = received.find(
        "Content-Disposition: form-data; name=\"file\"; filename=\"a%22b%0D%0AX-Evil: 1.pdf\"\r\n"
        "Content-Type: application/pdf\r\n\r\n" + content + "\r\n");
    const auto token_part = received.find("Content-Disposition: form-data; name=\"token\"\r\n\r\n12 34\r\n");
    const auto otp_part = received.find("Content-Disposition: form-data; name=\"OTP\"\r\n\r\n12 34\r\n");
    // Presence comes first: npos is the largest value and would make the order checks below
    // misleading.
    ASSERT_NE(file_part, std::string::npos) << received;
    ASSERT_NE(token_part, std::string::npos) << received;
    ASSERT_NE(otp_part, std::string::npos) << received;
    EXPECT_LT(file_part, token_part);
    EXPECT_LT(token_part, otp_part);
}

}  // namespace
