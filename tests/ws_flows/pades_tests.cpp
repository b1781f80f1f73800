// Two-phase PAdES end to end: a Node page (pdf-lib, pkijs), the same page in
// headless chromium, or python3-websockets asks, the recorder approves with a
// SoftHSM token, and pdfsig and qpdf judge the PDF the page assembles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge_support.hpp"
#include "child_process.hpp"
#include "diag/log.hpp"
#include "loopback.hpp"
#include "pdf_fixtures.hpp"
#include "soft_token.hpp"
#include "test_support.hpp"
#include "util/encoding.hpp"
#include "ws_flows/pades.hpp"

namespace {

using kktest::handlers_without_revocation;
using kktest::RunningBridge;
using nlohmann::json;
using testing::HasSubstr;

const std::string kPage = "https://portal.example.mn";
// The leading blanks are deliberate: the pop-up must show the description without them.
const std::string kPhaseOne = R"({"type":"80354763cafbe996","description":"  contract.pdf"})";

// The content does not matter, only the decoded length n.
std::string to_sign(std::size_t n) {
    return json{{"toSign", util::base64_encode(util::Bytes(n, 0x5a))}}.dump();
}

// Each test builds its own bridge, as handlers, origins and time limits differ; the token and the
// folder are shared through the fixture.
class Pades : public testing::Test {
protected:
    void SetUp() override {
        diag::init(dir.path());
        // Approvals need a certificate with its key on the token, so the user's pair is imported
        // before any request is made.
        soft.import_user();
    }

    // Approves the request the pop-up shows now with `pin`; its summary.
    json approve(RunningBridge& b, const std::string& pin = kktest::SoftHsm::kUserPin) {
        // Expects exactly one request, so a bridge can serve only one approve() call in its life.
        auto shown = b.ui->wait_events("ws-request");
        EXPECT_EQ(shown.size(), 1u);
        if (shown.empty()) return {};
        auto info = json::parse(shown[0]);
        ws_server::Approve approval{soft.token, soft.user_cert(), util::SecureString(pin)};
        EXPECT_TRUE(b.state().decide(info["id"].get<std::string>(), std::move(approval)));
        return info;
    }

    // A python page sending phase 1 and, after its reply, `more`.
    std::string page(RunningBridge& b, std::vector<std::string> messages, const std::string& pin) {
        std::vector<std::string> argv{"/usr/bin/python3", KK_WS_CLIENT, b.url(), kPage, "--after-first", kPhaseOne};
        argv.insert(argv.end(), messages.begin(), messages.end());
        kktest::ChildProcess child(argv, {}, dir / "page.txt");
        // Must come between start and wait: the page gets no reply until the request is decided,
        // and waiting first would hang both sides.
        approve(b, pin);
        EXPECT_EQ(child.wait(), 0);
        return child.output();
    }

    kktest::TempDir dir;
    kktest::SoftToken soft{"kk-pades"};
};

TEST_F(Pades, NodePageBuildsAPdfThatPdfsigAndQpdfAccept) {
    RunningBridge b({kPage}, {}, handlers_without_revocation());
    const auto out = dir / "signed.pdf";
    kktest::ChildProcess node({"/usr/bin/node", KK_PADES_PAGE, b.url(), kPage, out.string()}, {}, dir / "node.txt");
    auto info = approve(b);
    EXPECT_EQ(info["req_type"], "pades");
    EXPECT_EQ(info["description"], "contract.pdf");
    ASSERT_EQ(node.wait(), 0) << node.output();
    // Compared as a whole, so an extra line or an error printed by the page fails the test too.
    EXPECT_EQ(node.output(), "READY\nSIGNED\n");
    // One event only, and it carries the id of the request that was approved.
    EXPECT_EQ(b.ui->events("ws-pades-ready"), std::vector<std::string>{"{\"id\":\"" + info["id"].get<std::string>() + "\"}"});
    EXPECT_EQ(json::parse(b.ui->wait_events("ws-result")[0])["ok"], true);
    EXPECT_FALSE(b.state().busy());

    // The counts are separate on purpose: a signature can be valid while its chain is not trusted.
    // Covering the whole file rules out bytes added after signing.
    auto report = pdftest::pdfsig(out);
    EXPECT_EQ(report.signatures, 1) << report.text;
    EXPECT_EQ(report.valid, 1) << report.text;
    EXPECT_EQ(report.trusted, 1) << report.text;
    EXPECT_TRUE(report.last_covers_all) << report.text;
    auto qpdf = pdftest::qpdf_check(out);
    EXPECT_EQ(qpdf.exit_code, 0) << qpdf.output;
}

// The browser page (drive.mjs) is served from this loopback port; chromium
// sets the page's origin on the handshake itself.
struct BrowserPage {
    std::vector<std::string> argv(const RunningBridge& b, const std::filesystem::path& www,
                                  std::vector<std::string> flow) const {
        std::vector<std::string> argv{"/usr/bin/node", KK_BROWSER_PAGE_DRIVER, std::to_string(port), www.string(), b.url()};
        argv.insert(argv.end(), flow.begin(), flow.end());
        return argv;
    }
    std::string url(const std::string& path) const { return origin + path; }

    // Declared before origin, which is built from it; members are initialised in this order.
    std::uint16_t port = kktest::free_port();
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
};

TEST_F(Pades, BrowserPageBuildsAPdfThatPdfsigAccepts) {
    BrowserPage page;
    // The bridge must be given the page's origin, which depends on the port, so the page object
    // comes first.
    RunningBridge b({page.origin}, {}, handlers_without_revocation());
    const auto out = dir / "signed.pdf";
    kktest::ChildProcess chromium(page.argv(b, dir.path(), {"pades", out.string()}), {}, dir / "chromium.txt");
    auto info = approve(b);
    // This origin came from the browser's handshake, not from an argument as with the other pages.
    EXPECT_EQ(info["origin"], page.origin);
    EXPECT_EQ(info["description"], "contract.pdf");
    ASSERT_EQ(chromium.wait(), 0) << chromium.output();
    EXPECT_EQ(chromium.output(), "READY\nSIGNED\n");
    EXPECT_EQ(json::parse(b.ui->wait_events("ws-result")[0])["ok"], true);

    auto report = pdftest::pdfsig(out);
    EXPECT_EQ(report.signatures, 1) << report.text;
    EXPECT_EQ(report.valid, 1) << report.text;
    EXPECT_TRUE(report.last_covers_all) << report.text;
}

// While the request waits in the pop-up the driver still serves the files of
// its folder (a CRL, say); the rejection reaches the page as its one reply.
TEST_F(Pades, BrowserPageServesItsFolderUntilTheReplyComes) {
    BrowserPage page;
    RunningBridge b({page.origin});
    const auto www = dir / "www";
    std::filesystem::create_directory(www);
    kktest::write_file(www / "subca.crl", "crl bytes");
    kktest::ChildProcess chromium(page.argv(b, www, {"send", R"({"type":"e457cb50ed64bde0","data":"x"})"}), {},
                                  dir / "chromium.txt");
    // The fetches below must happen while the request is pending, so the test waits until it is on
    // show.
    auto shown = b.ui->wait_events("ws-request");
    ASSERT_EQ(shown.size(), 1u);
    auto fetch = [&](const std::string& path) {
        // curl prints the status after the body: a found file gives "crl bytes 200", a missing one
        // with an empty body just " 404".
        return kktest::run({"curl", "-s", "--max-time", "60", "-w", " %{http_code}", page.url(path)}).output;
    };
    EXPECT_EQ(fetch("/subca.crl"), "crl bytes 200");
    EXPECT_EQ(fetch("/missing.crl"), " 404");
    EXPECT_TRUE(b.state().decide(json::parse(shown[0])["id"].get<std::string>(), ws_server::Reject{}));
    EXPECT_EQ(chromium.wait(), 0) << chromium.output();
    // The exact match shows that the two fetches put nothing into the page's output and that one
    // reply came.
    EXPECT_EQ(chromium.output(), "REPLY {\"error\":\"user_cancelled\"}\n");
}

// Tests both sides of the limit over the socket. The size is judged in phase 2, so both cases
// first receive the certificate.
TEST_F(Pades, ToSignIsLimitedTo16384Bytes) {
    struct Case {
        std::size_t bytes;
        std::string reply_part;
    } cases[] = {{16'384, "\"status\":\"success\""}, {16'385, "{\"error\":\"invalid_request\"}"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // A fresh bridge for each case, since approve() accepts only one recorded request.
        RunningBridge b({kPage}, {}, handlers_without_revocation());
        auto output = page(b, {to_sign(c.bytes)}, kktest::SoftHsm::kUserPin);
        EXPECT_THAT(output, HasSubstr("RECV {\"certificate\":"));
        EXPECT_THAT(output, HasSubstr(c.reply_part));
        EXPECT_FALSE(b.state().busy());
    }
}

TEST_F(Pades, PhaseTwoAfterItsDeadlineGetsTimeout) {
    ws_server::BridgeOptions options;
    // Shortened to one second so that the test need not sit through the usual limit.
    options.pades_phase_two_limit = std::chrono::seconds(1);
    RunningBridge b({kPage}, options, handlers_without_revocation());
    // The page answers nothing after "ready"; the bridge ends it.
    auto output = page(b, {}, kktest::SoftHsm::kUserPin);
    // The text spans three lines, so the timeout must follow "ready" directly and the connection
    // must close right after it.
    EXPECT_THAT(output, HasSubstr("\"status\":\"ready\"}\nRECV {\"error\":\"timeout\"}\nCLOSED"));
    auto results = b.ui->wait_events("ws-result");
    EXPECT_EQ(json::parse(results[0])["detail"], "timeout");
    EXPECT_FALSE(b.state().busy());
}

TEST_F(Pades, WrongPinEndsPhaseOne) {
    RunningBridge b({kPage}, {}, handlers_without_revocation());
    // The toSign message is due only after the first reply; here that reply is already the error,
    // so phase 2 is never reached.
    auto output = page(b, {to_sign(10)}, "0000");
    EXPECT_THAT(output, HasSubstr("RECV {\"detail\":\"wrong_pin\",\"error\":\"sign_failed\"}\nCLOSED"));
    EXPECT_EQ(json::parse(b.ui->wait_events("ws-result")[0])["detail"], "wrong_pin");
    // The pop-up must not be told that phase 1 succeeded.
    EXPECT_TRUE(b.ui->events("ws-pades-ready").empty());
    EXPECT_FALSE(b.state().busy());
}

TEST(PadesToSign, DecodesOnlyStrictBase64Within16384Bytes) {
    // 21,848 / 4 * 3 = 16,386. The text is as long as the encoding of 16,384 bytes, so its length
    // alone does not show that it is too big; four more characters do.
    const std::string full(21'848, 'A');  // 16,386 bytes of zero
    // Blanks and line ends around the text are accepted, but a line end inside it, missing "="
    // padding, an empty string, a non-string value, a missing key and text that is not a JSON
    // object are refused.
    struct Case {
        std::string text;
        long bytes;  // -1: refused
    } cases[] = {
        {to_sign(16'384), 16'384},
        {to_sign(1), 1},
        {R"({"toSign":" AQID\n"})", 3},
        {to_sign(16'385), -1},  // 21,848 characters, one byte too many
        {json{{"toSign", full + "AAAA"}}.dump(), -1},
        {R"({"toSign":"AQ\nID"})", -1},
        {R"({"toSign":"AQ"})", -1},
        {R"({"toSign":""})", -1},
        {R"({"toSign":1})", -1},
        {R"({"other":"AQID"})", -1},
        {"AQID", -1},
    };
    for (const auto& c : cases) {
        auto r = ws_server::decode_pades_to_sign(c.text);
        if (c.bytes < 0) {
            // Prints only the first 40 characters, as some inputs run to more than 21,000.
            ASSERT_FALSE(r) << c.text.substr(0, 40);
            EXPECT_EQ(r.error(), "invalid_request");
        } else {
            ASSERT_TRUE(r) << c.text.substr(0, 40);
            // Cast to long to match the signed field, where -1 stands for a refusal.
            EXPECT_EQ(static_cast<long>(r->size()), c.bytes);
        }
    }
}

}  // namespace
