// The busy flag on every way out of a flow: each early exit of the
// dispatcher, PAdES and enrollment, a page that leaves in the middle and a
// flow that throws, each followed by a request that must reach the pop-up.
// Real pages on python3-websockets, a SoftHSM token for the approvals.
#include <atomic>
#include <functional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge_support.hpp"
#include "child_process.hpp"
#include "diag/log.hpp"
#include "soft_token.hpp"
#include "test_support.hpp"

namespace {

using kktest::RunningBridge;
using nlohmann::json;
using testing::HasSubstr;

const std::string kPage = "https://portal.example.mn";
const std::string kClient = KK_WS_CLIENT;
const std::string kSimple = R"({"type":"e457cb50ed64bde0","data":"next"})";
const std::string kPades = R"({"type":"80354763cafbe996","description":"contract.pdf"})";

class BusyFlag : public testing::Test {
protected:
    void SetUp() override {
        diag::init(dir.path());
        soft.import_user();
    }

    // The flows as shipped, with a certificate check that passes or throws.
    ws_server::Handlers handlers() {
        auto h = ws_server::default_handlers();
        h.check_certificate = [this](ws_server::Bridge&, const pkcs11::CertInfo&)
            -> boost::asio::awaitable<util::Status> {
            if (check_throws) throw std::runtime_error("certificate check broke");
            co_return util::Status{};
        };
        return h;
    }

    ws_server::Approve approval() const { return {soft.token, soft.user_cert(), soft.pin}; }

    // Runs a page with `args`; when `decide` is set, it answers the request
    // the page brings to the pop-up. The page's output.
    std::string page(std::vector<std::string> args, std::function<ws_server::WsDecision()> decide = {}) {
        std::vector<std::string> argv{"/usr/bin/python3", kClient, bridge.url(), kPage};
        argv.insert(argv.end(), args.begin(), args.end());
        kktest::ChildProcess child(argv, {}, dir / ("page" + std::to_string(++pages) + ".txt"));
        if (decide) {
            auto shown = bridge.ui->wait_events("ws-request", ++asked);
            EXPECT_EQ(shown.size(), asked);
            if (shown.size() == asked) {
                EXPECT_TRUE(bridge.state().decide(json::parse(shown.back())["id"].get<std::string>(), decide()));
            }
        }
        child.wait();
        return child.output();
    }

    // A request that needs the flag: it must reach the pop-up (not "busy").
    void next_request_is_served(const std::string& after) {
        std::string out = page({kSimple}, [] { return ws_server::Reject{}; });
        EXPECT_THAT(out, HasSubstr("RECV {\"error\":\"user_cancelled\"}")) << "after " << after;
    }

    kktest::TempDir dir;
    kktest::SoftToken soft{"kk-busy"};
    std::atomic<bool> check_throws = false;
    RunningBridge bridge{{kPage}, {}, handlers()};
    std::size_t asked = 0;
    int pages = 0;
};

TEST_F(BusyFlag, EveryWayOutOfAFlowLeavesTheBridgeFree) {
    const auto reject = [] { return ws_server::WsDecision{ws_server::Reject{}}; };
    const auto without_cert = [this] { return ws_server::WsDecision{ws_server::ApproveWithoutCert{soft.token, soft.pin}}; };
    const auto approve = [this] { return ws_server::WsDecision{approval()}; };
    const auto wrong_pin = [this] {
        auto a = approval();
        a.pin = util::SecureString("000000");
        return ws_server::WsDecision{a};
    };
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::function<ws_server::WsDecision()> decide;
        std::string reply;
        bool throws = false;
    } cases[] = {
        // The dispatcher.
        {"typed without data", {R"({"type":"e457cb50ed64bde0"})"}, {}, R"({"error":"missing_data"})"},
        {"encryptupload without cert", {R"({"type":"bb4702f31917793f","data":"x"})"}, {}, R"({"error":"missing_cert"})"},
        {"raw without description", {R"({"type":"9c3e5a81f7b24d60","data":"YWJj"})"}, {}, R"({"error":"missing_data"})"},
        {"typed rejected", {kSimple}, reject, R"({"error":"user_cancelled"})"},
        {"typed approved without a certificate", {kSimple}, without_cert, "unexpected enroll approval"},
        {"typed check throws", {kSimple}, approve, R"({"error":"invalid_request"})", true},
        {"portal login with a wrong PIN", {R"({"Command":2,"SeasonId":"s"})"}, wrong_pin, "\"Status\":\"Error\""},
        // PAdES.
        {"pades without description", {R"({"type":"80354763cafbe996"})"}, {}, R"({"error":"missing_data"})"},
        {"pades rejected", {kPades}, reject, R"({"error":"user_cancelled"})"},
        {"pades approved without a certificate", {kPades}, without_cert, "missing certificate"},
        {"pades wrong PIN", {kPades}, wrong_pin, "sign_failed"},
        {"pades check throws", {kPades}, approve, R"({"error":"invalid_request"})", true},
        {"pades phase 2 not base64", {kPades, R"({"toSign":"%%"})", "--after-first"}, approve,
         R"({"error":"invalid_request"})"},
        {"pades page leaves after phase 1", {kPades, "--replies", "1"}, approve, "\"status\":\"ready\""},
        // Enrollment.
        {"Command 9 without 8", {R"({"Command":9,"sn":"00"})"}, {}, "\"Command\":91"},
        {"Command 8 rejected", {R"({"Command":8})"}, reject, R"({"Command":81,"Message":"Cancel","Status":"Cancel"})"},
        {"Command 8 page leaves before 9", {R"({"Command":8})", "--replies", "1"}, without_cert, "\"Status\":\"Ok\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        check_throws = c.throws;
        const std::size_t results = bridge.ui->events("ws-result").size();
        std::string out = page(c.args, c.decide);
        EXPECT_THAT(out, HasSubstr(c.reply));
        // A page that left mid-flow is cleaned up after its connection ends:
        // its "ws-result" says when.
        if (c.args.size() > 1 && c.args[1] == "--replies") bridge.ui->wait_events("ws-result", results + 1);
        check_throws = false;
        EXPECT_FALSE(bridge.state().busy());
        next_request_is_served(c.what);
    }
}

}  // namespace
