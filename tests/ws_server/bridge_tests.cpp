// The bridge end to end: a real accept loop on loopback, python3-websockets,
// curl and raw sockets as pages, and a recorder in place of the windows that
// answers through the same decision interface the approval commands use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_support.hpp"
#include "child_process.hpp"
#include "diag/log.hpp"
#include "test_support.hpp"
#include "ws_codec/request_text.hpp"
#include "ws_flows/dispatch.hpp"

namespace {

using namespace std::chrono_literals;
using kktest::RunningBridge;
using testing::HasSubstr;
using testing::Not;

const std::string kPage = "https://portal.example.mn";
const std::string kClient = KK_WS_CLIENT;

std::string client(const RunningBridge& b, const std::string& origin, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", kClient, b.url(), origin};
    argv.insert(argv.end(), args.begin(), args.end());
    return kktest::run(argv).output;
}

// Sends `bytes` on a fresh TCP connection and returns everything read until
// the server closes (or 60 s pass, which fails the caller's expectations).
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::string upgrade_request(const std::vector<std::string>& origins, const std::string& extra = {}) {
    std::string r = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& o : origins) r += "Origin: " + o + "\r\n";
    return r + extra + "\r\n";
}

// One masked client frame.
std::string frame(std::uint8_t first, const std::string& payload) {
    std::string f(1, static_cast<char>(first));
    if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xFF);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>((std::uint64_t{payload.size()} >> (8 * i)) & 0xFF);
    }
    f += std::string(4, '\0');  // mask key 0: payload as is
    return f + payload;
}

// A page on a raw socket, for connections held where no client library
// stays: an upgrade never finished, an upgraded socket that asks nothing, a
// message begun and not ended.
class RawPage {
public:
    explicit RawPage(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{60, 0};  // only keeps a broken build from hanging the suite
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    RawPage(const RawPage&) = delete;
    ~RawPage() { ::close(fd_); }

    bool connected() const { return connected_; }
    void send(const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // The upgrade with the admitted Origin; true once answered 101.
    bool upgrade() {
        send(upgrade_request({kPage}));
        return read_until("\r\n\r\n") && received_.starts_with("HTTP/1.1 101");
    }
    // Reads until `text` has arrived; false when the connection ends first.
    bool read_until(const std::string& text) {
        char buffer[4096];
        while (received_.find(text) == std::string::npos) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads until the server ends the connection: true when it did.
    bool ended() {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) continue;
            return n == 0 || errno == ECONNRESET;
        }
    }

private:
    int fd_;
    bool connected_ = false;
    std::string received_;
};

// Polls a condition of the running bridge (its counters or its log) until
// it holds; false after 60 s.
template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 6000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

class BridgeTest : public testing::Test {
protected:
    void SetUp() override { diag::init(dir.path()); }
    std::string log() { return kktest::read_file(dir / "kavrelkey.log"); }
    kktest::TempDir dir;
};

TEST_F(BridgeTest, RefusedPagesGet403AndNoUpgrade) {
    RunningBridge b({kPage});
    RunningBridge closed_list({});
    struct Case {
        const char* what;
        RunningBridge* bridge;
        std::vector<std::string> headers;
    } cases[] = {
        {"missing Origin", &b, {}},
        {"foreign Origin", &b, {"Origin: https://evil.example"}},
        {"byte outside printable ASCII", &b, {"Origin: https://portal.example.mn\xC3\xA9"}},
        {"empty allowed list", &closed_list, {"Origin: " + kPage}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"curl", "-si", "--max-time", "60", "http://127.0.0.1:" + std::to_string(c.bridge->port) + "/",
                                      "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                                      "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
        for (const auto& h : c.headers) argv.insert(argv.end(), {"-H", h});
        std::string response = kktest::run(argv).output;
        EXPECT_THAT(response, HasSubstr("HTTP/1.1 403")) << c.what;
        EXPECT_THAT(response, Not(HasSubstr("101"))) << c.what;
    }
    // The refused Origin reaches the log escaped, never as raw bytes.
    EXPECT_THAT(log(), HasSubstr("handshake failed: origin not allowed: \"https://portal.example.mn\\xc3\\xa9\""));
    EXPECT_THAT(log(), Not(HasSubstr("connection accepted")));
    // A control byte is no valid header at all: refused, never upgraded.
    EXPECT_THAT(raw_exchange(b.port, upgrade_request({"https://portal.example.mn\x01"})), Not(HasSubstr("101")));
}

TEST_F(BridgeTest, OriginCaseIsKeptAndTheFirstOfTwoCounts) {
    ws_server::BridgeOptions options;
    options.handshake_limit = 1s;  // the raw client never answers the closing handshake
    RunningBridge b({kPage}, options);
    std::string out = client(b, "HTTPS://Portal.Example.MN", {"{\"Command\":99}"});
    EXPECT_THAT(out, HasSubstr("RECV {\"Version\":\"3.0.5\"}"));
    EXPECT_THAT(log(), HasSubstr("connection accepted (origin=Some(\"HTTPS://Portal.Example.MN\"))"));

    EXPECT_THAT(raw_exchange(b.port, upgrade_request({"https://evil.example", kPage})), HasSubstr("HTTP/1.1 403"));
    std::string admitted = raw_exchange(b.port, upgrade_request({kPage, "https://evil.example"}) +
                                                    frame(0x81, "{\"Command\":99}"));
    EXPECT_THAT(admitted, HasSubstr("HTTP/1.1 101"));
    EXPECT_THAT(admitted, HasSubstr("{\"Version\":\"3.0.5\"}"));
}

TEST_F(BridgeTest, OneReplyPerConnectionThenClose) {
    RunningBridge b({kPage});
    std::string out = client(b, kPage, {"{\"Command\":\" 99 \"}", "{\"Command\":99}"});
    EXPECT_EQ(out, "RECV {\"Version\":\"3.0.5\"}\nCLOSED 1005\n");
    EXPECT_THAT(log(), HasSubstr("→ version"));
}

// Approved portal work streams two texts; the page sees them before the reply.
TEST_F(BridgeTest, StreamedTextsComeBeforeTheReply) {
    auto handlers = ws_server::default_handlers();
    handlers.check_certificate = [](ws_server::Bridge&, const pkcs11::CertInfo&)
        -> boost::asio::awaitable<util::Status> { co_return util::Status{}; };
    handlers.execute_command = [](ws_server::Bridge&, int command, const nlohmann::json&, const ws_server::Approve& a,
                                  ws_server::RequestId, ws_server::ProgressSender progress)
        -> boost::asio::awaitable<util::Result<std::string>> {
        progress.send("{\"step\":1}");
        progress.send("{\"step\":2}");
        co_return "{\"Status\":\"Success\",\"cmd\":" + std::to_string(command) + ",\"serial\":\"" +
            a.cert.serial_number + "\"}";
    };
    RunningBridge b({kPage}, {}, handlers);
    kktest::TempDir out_dir;
    kktest::ChildProcess page({"/usr/bin/python3", kClient, b.url(), kPage, "{\"Command\":2,\"RegID\":\"R1\"}"}, {},
                              out_dir / "page.txt");
    auto shown = b.ui->wait_events("ws-request");
    ASSERT_EQ(shown.size(), 1u);
    auto info = nlohmann::json::parse(shown[0]);
    EXPECT_EQ(info["req_type"], "login");
    EXPECT_EQ(info["data_preview"], "R1");
    EXPECT_EQ(info["origin"], kPage);
    ws_server::Approve approve;
    approve.cert.serial_number = "01AB";
    EXPECT_TRUE(b.state().decide(info["id"].get<std::string>(), approve));
    EXPECT_EQ(page.wait(), 0);
    EXPECT_EQ(page.output(),
              "RECV {\"step\":1}\nRECV {\"step\":2}\nRECV {\"Status\":\"Success\",\"cmd\":2,\"serial\":\"01AB\"}\n"
              "CLOSED 1005\n");
    auto results = b.ui->wait_events("ws-result");
    EXPECT_EQ(results[0], "{\"detail\":\"\",\"id\":\"" + info["id"].get<std::string>() + "\",\"ok\":true}");
    EXPECT_FALSE(b.state().busy());
    EXPECT_EQ(b.ui->notifications(), 1);
}

TEST_F(BridgeTest, TwoSimultaneousRequestsGiveOnePopupAndOneBusy) {
    RunningBridge b({kPage});
    kktest::TempDir out_dir;
    const std::string simple = "{\"type\":\"e457cb50ed64bde0\",\"data\":\"x\",}";
    kktest::ChildProcess first({"/usr/bin/python3", kClient, b.url(), kPage, simple}, {}, out_dir / "1.txt");
    kktest::ChildProcess second({"/usr/bin/python3", kClient, b.url(), kPage, simple}, {}, out_dir / "2.txt");
    auto shown = b.ui->wait_events("ws-request");
    // One of the two waits in the pop-up; the other is answered busy at once.
    std::string busy_out;
    eventually([&] {
        busy_out = first.output() + second.output();
        return busy_out.find("busy") != std::string::npos;
    });
    EXPECT_THAT(busy_out, HasSubstr("RECV {\"error\":\"busy\"}"));
    auto id = nlohmann::json::parse(shown[0])["id"].get<std::string>();
    EXPECT_TRUE(b.state().decide(id, ws_server::Reject{}));
    first.wait();
    second.wait();
    std::string both = first.output() + second.output();
    EXPECT_THAT(both, HasSubstr("RECV {\"error\":\"user_cancelled\"}"));
    EXPECT_EQ(b.ui->events("ws-request").size(), 1u);
    EXPECT_EQ(b.ui->popups(), 1);
    EXPECT_TRUE(b.ui->events("ws-result").empty());  // a rejection reaches the page alone
    EXPECT_FALSE(b.state().busy());
}

TEST_F(BridgeTest, DecisionTimeLimitHolds) {
    ws_server::BridgeOptions options;
    options.decision_limit = 300ms;
    RunningBridge b({kPage}, options);
    std::string out = client(b, kPage, {"{\"type\":\"055a3cb74cc69e86\",\"data\":{\"b\":1,\"a\":[1,2]}}"});
    EXPECT_THAT(out, HasSubstr("RECV {\"error\":\"timeout\"}"));
    auto shown = nlohmann::json::parse(b.ui->events("ws-request").at(0));
    EXPECT_EQ(shown["data_preview"], "{\"a\":[1,2],\"b\":1}");
    EXPECT_EQ(b.ui->events("ws-result").at(0),
              "{\"detail\":\"timeout\",\"id\":\"" + shown["id"].get<std::string>() + "\",\"ok\":false}");
    EXPECT_FALSE(b.state().busy());
    // The late decision finds nobody and says so.
    EXPECT_FALSE(b.state().decide(shown["id"].get<std::string>(), ws_server::Reject{}));
}

TEST_F(BridgeTest, DecisionForAnOldIdNeverReachesANewerRequest) {
    RunningBridge b({kPage});
    kktest::TempDir out_dir;
    const std::string raw = "{\"type\":\"9c3e5a81f7b24d60\",\"data\":\"YWJj\",\"description\":\"d\"}";
    kktest::ChildProcess first({"/usr/bin/python3", kClient, b.url(), kPage, raw}, {}, out_dir / "1.txt");
    auto old_id = nlohmann::json::parse(b.ui->wait_events("ws-request", 1)[0])["id"].get<std::string>();
    EXPECT_TRUE(b.state().decide(old_id, ws_server::Reject{}));
    first.wait();

    kktest::ChildProcess second({"/usr/bin/python3", kClient, b.url(), kPage, raw}, {}, out_dir / "2.txt");
    auto new_id = nlohmann::json::parse(b.ui->wait_events("ws-request", 2)[1])["id"].get<std::string>();
    EXPECT_GT(std::stoull(new_id), std::stoull(old_id));
    EXPECT_FALSE(b.state().decision_waiting(old_id));
    EXPECT_FALSE(b.state().decide(old_id, ws_server::Approve{}));
    b.state().clear_pending(std::stoull(old_id));  // the old request's clean-up leaves the new one alone
    EXPECT_TRUE(b.state().busy());
    EXPECT_TRUE(b.state().decision_waiting(new_id));
    EXPECT_TRUE(b.state().decide(new_id, ws_server::ApproveWithoutCert{}));
    second.wait();
    EXPECT_THAT(second.output(), HasSubstr("{\"detail\":\"unexpected enroll approval\",\"error\":\"sign_failed\"}"));
}

// A PAdES phase 1 that the page has passed: the connection then waits for
// phase 2 against the deadline, and the page's pings do not move it.
TEST_F(BridgeTest, PingsDoNotExtendThePhaseTwoDeadline) {
    auto handlers = ws_server::default_handlers();
    handlers.pades_phase_one = [](ws_server::Bridge& bridge, std::shared_ptr<ws_server::Page>, const nlohmann::json&,
                                  std::optional<ws_server::PadesSession>& slot) -> boost::asio::awaitable<std::string> {
        auto ticket = bridge.state->try_enter();
        if (!ticket) co_return "{\"error\":\"busy\"}";
        slot.emplace();
        slot->ticket = std::move(*ticket);
        slot->deadline = std::chrono::steady_clock::now() + bridge.options.pades_phase_two_limit;
        co_return "{\"status\":\"ready\"}";
    };
    ws_server::BridgeOptions options;
    options.pades_phase_two_limit = 1500ms;
    RunningBridge b({kPage}, options, handlers);
    auto started = std::chrono::steady_clock::now();
    std::string out = client(b, kPage,
                             {"{\"type\":\"80354763cafbe996\"}", "--after-first", "--ping-every", "0.1", "--wait", "60"});
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_THAT(out, HasSubstr("RECV {\"status\":\"ready\"}\nRECV {\"error\":\"timeout\"}\n"));
    EXPECT_THAT(out, testing::ContainsRegex("PONGS [1-9][0-9]*"));
    EXPECT_GE(elapsed, 1500ms);
    EXPECT_EQ(b.ui->wait_events("ws-result")[0].find("\"detail\":\"timeout\""), 1u);
    EXPECT_FALSE(b.state().busy());
    EXPECT_THAT(log(), HasSubstr("pades: no toSign within 1s → timeout"));
}

TEST_F(BridgeTest, OtpIsMaskedInLogs) {
    RunningBridge b({kPage});
    client(b, kPage, {"{\"Command\":99,\"OTP\":\"secret-one\"}"});
    client(b, kPage, {"{\"Command\":99,\"\\u004FTP\":\"secret-two\"}"});
    // Forms the dispatcher reads only after its repair: quotation marks as
    // "&quot;", and an escaped name with a trailing comma. Each is a Command 4
    // that is read (its http address is refused before any pop-up), so the
    // code passes through the received, refused and reply lines.
    const std::string entries = "[{\"SignFileName\":\"http://127.0.0.1/a.pdf\"}]";
    const std::string forms[] = {
        "{&quot;Command&quot;:4,&quot;OTP&quot;:&quot;secret-three&quot;,&quot;PDFFiles&quot;:[{&quot;"
        "SignFileName&quot;:&quot;http://127.0.0.1/a.pdf&quot;}]}",
        "{\"Command\":4,\"\\u004fTP\":\"secret-four\",\"PDFFiles\":" + entries + ",}",
        "{\"Command\":4,\"PDFFiles\":" + entries + ",&quot;\\u004fTP&quot;:\"secret-five\",}",
    };
    for (const auto& form : forms)
        EXPECT_THAT(client(b, kPage, {form}), HasSubstr("\"Description\":\"download: http: only https addresses are allowed\""))
            << form;
    std::string text = log();
    EXPECT_THAT(text, HasSubstr("\"OTP\":\"***\""));
    for (const char* secret : {"secret-one", "secret-two", "secret-three", "secret-four", "secret-five"})
        EXPECT_THAT(text, Not(HasSubstr(secret)));
    // The parse-error line uses the same masking and the same 500-byte cut.
    std::string broken = "{\"OTP\":\"secret-three\",\"x\":\"" + std::string(2000, 'y');
    std::string line = ws_server::log_text(broken, ws_server::kMessageLogLimit);
    EXPECT_THAT(line, Not(HasSubstr("secret-three")));
    EXPECT_EQ(line.size(), 500u);
}

// A line feed in a page's text is written escaped: the message stays in its
// own line and cannot pass for one of the bridge's.
TEST_F(BridgeTest, PageTextsCannotStartALogLine) {
    RunningBridge b({kPage});
    const std::string forged = "epoch 1700000000.000 [ws] popup shown for simple request 1";
    EXPECT_THAT(client(b, kPage, {"hello\n" + forged}), HasSubstr("RECV {\"error\":\"invalid_request\"}"));
    EXPECT_THAT(client(b, kPage, {"{\"Command\":99,\r\n\"x\":1}"}), HasSubstr("RECV {\"Version\":\"3.0.5\"}"));
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("recv: hello\\n" + forged + "\n"));
    EXPECT_THAT(text, HasSubstr("[WS] JSON parse error: "));
    EXPECT_THAT(text, HasSubstr("| raw: hello\\n" + forged + "\n"));
    EXPECT_THAT(text, HasSubstr("recv: {\"Command\":99,\\r\\n\"x\":1}\n"));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with(forged)) << line;
}

TEST_F(BridgeTest, HostileInputsGetTheirReplyOrClose) {
    RunningBridge b({kPage});
    const std::string deep(100000, '[');
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {"not JSON", {"hello"}, "RECV {\"error\":\"invalid_request\"}"},
        {"100,000 levels", {deep}, "RECV {\"error\":\"invalid_request\"}"},
        {"Command 8.0 goes to the dispatcher", {"{\"Command\":8.0}"}, "RECV {\"error\":\"unknown_type\"}"},
        {"frame over 16 MiB", {"--big", std::to_string((16 << 20) + 1)}, "CLOSED 1009"},
        {"message over 64 MiB in fragments", {"--fragments", "5:15000000"}, "CLOSED 1009"},
    };
    for (const auto& c : cases) EXPECT_THAT(client(b, kPage, c.args), HasSubstr(c.expected)) << c.what;

    // Invalid UTF-8 in a text frame: the WebSocket layer closes with 1007.
    std::string reply = raw_exchange(b.port, upgrade_request({kPage}) + frame(0x81, "{\"a\":\"\xC3\x28\"}"));
    EXPECT_THAT(reply, HasSubstr(std::string("\x88\x02\x03\xEF", 4)));
    // The bridge still serves.
    EXPECT_THAT(client(b, kPage, {"{\"Command\":99}"}), HasSubstr("RECV {\"Version\":\"3.0.5\"}"));
}

// A NUL byte ends nothing: the text after it makes the message no JSON, so
// neither the enrollment nor the PAdES flow takes it.
TEST_F(BridgeTest, TextAfterANulIsNoRequest) {
    ws_server::BridgeOptions options;
    options.handshake_limit = 1s;  // the raw client never answers the closing handshake
    RunningBridge b({kPage}, options);
    using namespace std::string_literals;
    for (const std::string& message : {"{\"Command\":9}\0GARBAGE"s, "{\"type\":\"80354763cafbe996\"}\0 anything"s}) {
        std::string reply = raw_exchange(b.port, upgrade_request({kPage}) + frame(0x81, message));
        EXPECT_THAT(reply, HasSubstr("{\"error\":\"invalid_request\"}")) << message;
        EXPECT_THAT(reply, Not(HasSubstr("ready"))) << message;
    }
    EXPECT_EQ(b.ui->popups(), 0);
    EXPECT_THAT(log(), HasSubstr("unexpected NUL byte"));
}

TEST_F(BridgeTest, SilentClientsHoldUpNoOne) {
    ws_server::BridgeOptions options;
    options.handshake_limit = 500ms;
    RunningBridge b({kPage}, options);
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(b.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_THAT(client(b, kPage, {"{\"Command\":99}"}), HasSubstr("RECV {\"Version\":\"3.0.5\"}"));
    // The silent one is dropped once the handshake limit has passed.
    char byte;
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
    ::close(silent);
}

// Another account's process may forge any Origin: it is refused before any
// answer, while the user's own page is served.
TEST_F(BridgeTest, AnotherAccountIsRefusedBeforeTheUpgrade) {
    if (::getuid() != 0)
        GTEST_SKIP() << "a page under another account needs root to start it (setpriv --reuid=65534); run as root";
    RunningBridge b({kPage});
    // The client's text, not its path: the other account may not reach the tree.
    const std::string script = kktest::read_file(kClient);
    std::string other = kktest::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                     "-c", script, b.url(), kPage, "{\"Command\":99}"})
                            .output;
    EXPECT_EQ(other, "REFUSED no answer\n");
    EXPECT_THAT(log(),
                HasSubstr("connection refused before the upgrade: the peer belongs to another account (uid 65534)"));
    EXPECT_THAT(log(), Not(HasSubstr("connection accepted")));
    EXPECT_THAT(client(b, kPage, {"{\"Command\":99}"}), HasSubstr("RECV {\"Version\":\"3.0.5\"}"));
}

// The bytes of messages being read share one budget: a message that would
// pass it is refused as too big (1009) while a small one is served, and the
// same message fits once the budget is given back.
TEST_F(BridgeTest, AMessageOverTheReadBudgetIsRefusedForNow) {
    ws_server::BridgeOptions options;
    options.read_budget = 1 << 20;
    RunningBridge b({kPage}, options);
    RawPage holder(b.port);
    ASSERT_TRUE(holder.upgrade());
    std::string request = "{\"Command\":99,\"pad\":\"";
    request += std::string(700 * 1024 - request.size() - 2, 'x') + "\"}";
    const std::string whole = frame(0x81, request);
    holder.send(whole.substr(0, whole.size() - 2));  // a message of 700 KiB, all but its last bytes
    ASSERT_TRUE(eventually([&] { return b.server->read_budget->used() == 700 * 1024; }));

    EXPECT_THAT(client(b, kPage, {"--big", "400000"}), HasSubstr("CLOSED 1009"));
    EXPECT_THAT(log(), HasSubstr("read failed, dropping connection: message refused for now: the 1 MiB"));
    EXPECT_THAT(client(b, kPage, {"{\"Command\":99}"}), HasSubstr("RECV {\"Version\":\"3.0.5\"}"));

    holder.send(whole.substr(whole.size() - 2));
    EXPECT_TRUE(holder.read_until("{\"Version\":\"3.0.5\"}"));
    EXPECT_TRUE(eventually([&] { return b.server->read_budget->used() == 0; }));
    EXPECT_THAT(client(b, kPage, {"--big", "400000"}), HasSubstr("RECV {\"error\":\"invalid_request\"}"));
}

// Half-sent upgrades and upgraded sockets that ask nothing fill every slot;
// a real page is still served: the oldest handshake and the oldest idle
// connection make room for it. No idle limit plays a part here.
TEST_F(BridgeTest, HeldHandshakesAndIdleConnectionsKeepNoPageOut) {
    ws_server::BridgeOptions options;
    options.max_handshakes = 3;
    options.max_connections = 2;
    options.idle_limit = 600s;
    RunningBridge b({kPage}, options);
    std::vector<std::unique_ptr<RawPage>> idle, half;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(std::make_unique<RawPage>(b.port));
        ASSERT_TRUE(idle.back()->upgrade());
    }
    ASSERT_TRUE(eventually([&] { return b.server->slots->idle_connections() == 2; }));
    for (int i = 0; i < 6; ++i) {
        half.push_back(std::make_unique<RawPage>(b.port));
        ASSERT_TRUE(half.back()->connected());
        half.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // never finished
    }
    ASSERT_TRUE(eventually([&] { return occurrences(log(), "the oldest handshake dropped") == 3; }));
    EXPECT_EQ(b.server->slots->handshakes(), 3u);

    EXPECT_THAT(client(b, kPage, {"{\"Command\":99}"}), HasSubstr("RECV {\"Version\":\"3.0.5\"}"));
    EXPECT_TRUE(idle[0]->ended());  // the oldest idle connection made room
    EXPECT_THAT(log(), HasSubstr("all 2 connection slots taken: the oldest idle connection closed"));
    EXPECT_EQ(occurrences(log(), "the oldest handshake dropped"), 4u);
}

// A connection whose request is under way (waiting for the user, or an
// enrollment between its two steps) is neither ended by the idle limit nor
// dropped for a newcomer; an idle one is ended, and a newcomer finding every
// slot busy is answered 503.
TEST_F(BridgeTest, ARequestUnderWayKeepsItsConnection) {
    auto handlers = kktest::handlers_without_revocation();
    handlers.enroll = [](ws_server::Bridge&, const nlohmann::json&, int command, std::shared_ptr<ws_server::Page>,
                         std::optional<ws_server::EnrollSession>& slot) -> boost::asio::awaitable<std::string> {
        if (command == 8) slot.emplace();
        else slot.reset();
        co_return "{\"step\":" + std::to_string(command) + "}";
    };
    ws_server::BridgeOptions options;
    options.max_connections = 3;
    options.idle_limit = 300ms;
    RunningBridge b({kPage}, options, handlers);
    kktest::TempDir out_dir;
    const std::string simple = "{\"type\":\"e457cb50ed64bde0\",\"data\":\"x\"}";
    kktest::ChildProcess waiting({"/usr/bin/python3", kClient, b.url(), kPage, simple}, {}, out_dir / "waiting.txt");
    auto id = nlohmann::json::parse(b.ui->wait_events("ws-request")[0])["id"].get<std::string>();
    std::vector<std::unique_ptr<RawPage>> enrolling;
    for (int i = 0; i < 2; ++i) {
        enrolling.push_back(std::make_unique<RawPage>(b.port));
        ASSERT_TRUE(enrolling.back()->upgrade());
        enrolling.back()->send(frame(0x81, "{\"Command\":8}"));
        ASSERT_TRUE(enrolling.back()->read_until("{\"step\":8}"));
        if (i == 0) {
            // An idle connection beside them: ended by the idle limit, while
            // the first enrollment waits longer than that for its next step.
            RawPage idle(b.port);
            ASSERT_TRUE(idle.upgrade());
            EXPECT_TRUE(idle.ended());
            EXPECT_THAT(log(), HasSubstr("no message within 300ms, connection closed"));
        }
    }
    EXPECT_EQ(client(b, kPage, {"{\"Command\":99}"}), "REFUSED 503\n");
    // Logged once the answer has gone out.
    EXPECT_TRUE(eventually([&] {
        return log().find("every connection slot is held by a request under way") != std::string::npos;
    }));

    for (auto& page : enrolling) {
        page->send(frame(0x81, "{\"Command\":9}"));
        EXPECT_TRUE(page->read_until("{\"step\":9}"));
    }
    EXPECT_TRUE(b.state().decide(id, ws_server::Reject{}));
    EXPECT_EQ(waiting.wait(), 0);
    EXPECT_THAT(waiting.output(), HasSubstr("RECV {\"error\":\"user_cancelled\"}"));
}

}  // namespace
