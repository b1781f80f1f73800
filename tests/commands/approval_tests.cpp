// The pop-up's answers against a request waiting in the bridge's state: the
// request side is a decision channel opened on an io_context of the test's
// own, the commands run on the runtime as they do in the application, and the
// token is SoftHSM (a real login) or the fake driver (PIN counters, a login
// held open until the test lets it go).
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_support.hpp"
#include "child_process.hpp"
#include "commands/approval.hpp"
#include "driver_peers.hpp"
#include "soft_token.hpp"

namespace {

using namespace ws_server;
using commands::Answer;
using commands::Approval;
using util::SecureString;

class Approvals : public ::testing::Test {
protected:
    runtime::Runtime runtime;
    boost::asio::io_context request_io;  // where the waiting requests live
    WsState state;
    kktest::TempDir dir;
    kktest::FakeDriver driver{dir / "libfake.so"};

    pkcs11::TokenInfo fake_token() const {
        return {.label = "Fake token 0", .serial = "FAKE0000", .driver_path = driver.path().string()};
    }

    // Request `id` (from `from`, else the fixture's page) waits for the
    // user's decision and is the one the pop-up shows.
    OneShotReceiver<WsDecision> waits_for_decision(RequestId id, std::shared_ptr<Page> from = nullptr) {
        auto receiver = state.open_decision(request_io.get_executor(), id);
        state.set_shown(id, from ? from : page);
        return receiver;
    }
    // Batch `id`, shown, waits for the stamp placement.
    OneShotReceiver<BulkPlacementDecision> waits_for_placement(RequestId id) {
        show(id);
        return state.open_bulk_placement(request_io.get_executor(), id);
    }
    void show(RequestId id) { state.set_shown(id, page); }
    std::shared_ptr<Page> page = std::make_shared<Page>("https://portal.example.mn");

    // What the waiting request receives (call only once a value was sent or the channel closed).
    template <class T>
    Received<T> received(OneShotReceiver<T>& receiver) {
        auto got = boost::asio::co_spawn(request_io, receiver.receive(std::nullopt), boost::asio::use_future);
        request_io.restart();
        request_io.run();
        return got.get();
    }

    // Whether the waiting request receives a value of kind V.
    template <class V, class T>
    bool receives(OneShotReceiver<T>& receiver) {
        auto got = received(receiver);
        return got.value && std::holds_alternative<V>(*got.value);
    }

    std::future<Answer> start(boost::asio::awaitable<Answer> command) {
        return boost::asio::co_spawn(runtime.io(), std::move(command), boost::asio::use_future);
    }
    Answer run(boost::asio::awaitable<Answer> command) { return start(std::move(command)).get(); }

    Answer approve(Approval a) { return run(commands::approve_ws_request(runtime, state, std::move(a))); }
    std::future<Answer> start_approve(Approval a) {
        return start(commands::approve_ws_request(runtime, state, std::move(a)));
    }

    void wait_for_logins(int count) {
        while (driver.count("Login") < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An approval with the right PIN whose login the driver holds until driver.release().
    std::future<Answer> approval_held_in_login() {
        driver.hang("Login");
        auto approval = start_approve({.token = fake_token(), .pin = SecureString("1234")});
        wait_for_logins(1);
        return approval;
    }
};

const nlohmann::json null_answer = nullptr;

TEST_F(Approvals, NothingWaitingAnswersNullAndLeavesTheTokenAlone) {
    EXPECT_EQ(approve({.token = fake_token(), .pin = SecureString("0000")}), null_answer);
    EXPECT_EQ(run(commands::reject_ws_request(state, std::nullopt)), null_answer);
    EXPECT_EQ(run(commands::submit_bulk_placement(state, signing::pdf::default_placement(), "x", std::nullopt)),
              null_answer);
    EXPECT_EQ(run(commands::cancel_bulk_placement(state, std::nullopt)), null_answer);
    // A request that ended leaves its summary behind no more than its sender.
    auto ended = waits_for_decision(5);
    state.clear_pending(5);
    EXPECT_EQ(approve({.token = fake_token(), .pin = SecureString("1234")}), null_answer);
    EXPECT_EQ(approve({.token = fake_token(), .pin = SecureString("1234"), .id = "5"}), null_answer);
    EXPECT_EQ(driver.count("Login"), 0);
    EXPECT_EQ(received(ended).kind, Received<WsDecision>::Kind::kClosed);
}

TEST_F(Approvals, AStampThatDoesNotDecodeEndsTheApprovalBeforeThePinCheck) {
    auto waiting = waits_for_decision(7);
    for (auto [stamp, error] : std::vector<std::pair<std::string, std::string>>{
             {"data:image/png;base64,iVBORw0KGgoA==", "Invalid symbol 58, offset 4."},
             {"QUJD RA=", "Invalid symbol 32, offset 4."},
             {"QUJDR", "Invalid input length: 5"}}) {
        auto answer = approve({.token = fake_token(), .pin = SecureString("1234"), .stamp_b64 = stamp});
        ASSERT_FALSE(answer) << stamp;
        EXPECT_EQ(answer.error(), error);
    }
    EXPECT_EQ(driver.count("Login"), 0);
    EXPECT_TRUE(state.decision_waiting("7"));
}

TEST_F(Approvals, TheTokensPinCheckGatesTheDecisionOnSoftHsm) {
    kktest::SoftToken t;
    t.import_user();
    const auto cert = t.user_cert();

    auto first = waits_for_decision(11);
    auto wrong = approve({.token = t.token, .cert = cert, .pin = SecureString("0000")});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "wrong_pin_count_low");  // SoftHSM flags the count low after a refusal
    EXPECT_TRUE(state.decision_waiting("11")) << "a refused PIN leaves the request waiting";

    EXPECT_EQ(approve({.token = t.token, .cert = cert, .pin = t.pin, .files = {"/a.pdf"}, .stamp_b64 = "iVBO",
                       .manual_stamp = true}),
              null_answer);
    auto got = received(first);
    ASSERT_EQ(got.kind, Received<WsDecision>::Kind::kValue);
    const auto* approved = std::get_if<Approve>(&*got.value);
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->token, t.token);
    EXPECT_EQ(approved->cert, cert);
    EXPECT_EQ(approved->pin.view(), t.pin.view());
    EXPECT_EQ(approved->files, std::vector<std::string>{"/a.pdf"});
    EXPECT_EQ(approved->stamp_b64, (util::Bytes{0x89, 0x50, 0x4E}));
    EXPECT_TRUE(approved->manual_stamp);

    // Later answers to the answered request find nothing and check no PIN.
    EXPECT_EQ(approve({.token = t.token, .cert = cert, .pin = SecureString("0000")}), null_answer);
    EXPECT_EQ(run(commands::reject_ws_request(state, std::nullopt)), null_answer);

    // The defaults of an approval, and one without a certificate.
    struct Case {
        Approval approval;
        std::function<void(const WsDecision&)> check;
    };
    std::vector<Case> cases;
    cases.push_back({{.token = t.token, .cert = cert, .pin = t.pin}, [](const WsDecision& d) {
                         const auto& a = std::get<Approve>(d);
                         EXPECT_TRUE(a.files.empty());
                         EXPECT_FALSE(a.stamp_b64);
                         EXPECT_FALSE(a.manual_stamp);
                     }});
    cases.push_back({{.token = t.token, .cert = cert, .pin = t.pin, .stamp_b64 = ""},
                     [](const WsDecision& d) { EXPECT_EQ(std::get<Approve>(d).stamp_b64, util::Bytes{}); }});
    cases.push_back({{.token = t.token, .pin = t.pin, .files = {"/x"}, .stamp_b64 = "", .manual_stamp = true},
                     [&](const WsDecision& d) {
                         const auto& a = std::get<ApproveWithoutCert>(d);
                         EXPECT_EQ(a.token, t.token);
                         EXPECT_EQ(a.pin.view(), t.pin.view());
                     }});
    RequestId id = 20;
    for (auto& c : cases) {
        auto waiting = waits_for_decision(++id);
        ASSERT_EQ(approve(std::move(c.approval)), null_answer);
        auto value = received(waiting);
        ASSERT_EQ(value.kind, Received<WsDecision>::Kind::kValue);
        c.check(*value.value);
    }
}

TEST_F(Approvals, FinalTryLeavesTheRequestWaitingAndTheRightPinCompletesIt) {
    driver.set("token.0.flags", "0x20000");  // CKF_USER_PIN_FINAL_TRY
    auto waiting = waits_for_decision(31);
    auto refused = approve({.token = fake_token(), .pin = SecureString("0000")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "wrong_pin_final_try");
    EXPECT_TRUE(state.decision_waiting("31"));

    EXPECT_EQ(approve({.token = fake_token(), .pin = SecureString("1234")}), null_answer);
    auto got = received(waiting);
    ASSERT_EQ(got.kind, Received<WsDecision>::Kind::kValue);
    EXPECT_EQ(std::get<ApproveWithoutCert>(*got.value).pin.view(), "1234");
}

TEST_F(Approvals, ARejectDuringThePinCheckWins) {
    auto waiting = waits_for_decision(41);
    auto approval = approval_held_in_login();
    EXPECT_EQ(run(commands::reject_ws_request(state, std::nullopt)), null_answer);
    driver.release();
    EXPECT_EQ(approval.get(), null_answer);
    EXPECT_TRUE(receives<Reject>(waiting));
}

TEST_F(Approvals, TwoApprovalsForOneRequestDeliverOneDecision) {
    auto waiting = waits_for_decision(51);
    auto one = approval_held_in_login();
    auto two = start_approve({.token = fake_token(), .pin = SecureString("1234")});  // waits for its turn on the token
    driver.release();
    EXPECT_EQ(one.get(), null_answer);
    EXPECT_EQ(two.get(), null_answer);
    EXPECT_EQ(driver.count("Login"), 2) << "both checked the PIN";
    EXPECT_FALSE(state.decision_waiting("51"));
    EXPECT_TRUE(receives<ApproveWithoutCert>(waiting));
}

TEST_F(Approvals, AnApprovalNeverReachesANewerRequest) {
    auto older = waits_for_decision(61);
    auto approval = approval_held_in_login();
    // The older request times out and a newer one is shown while the check runs.
    state.clear_pending(61);
    auto newer = waits_for_decision(62);
    driver.release();
    EXPECT_EQ(approval.get(), null_answer);
    EXPECT_TRUE(state.decision_waiting("62")) << "the newer request never got the PIN";
    EXPECT_EQ(received(older).kind, Received<WsDecision>::Kind::kClosed);

    // Answers that name the older request do not reach the newer one either.
    EXPECT_EQ(approve({.token = fake_token(), .pin = SecureString("1234"), .id = "61"}), null_answer);
    EXPECT_EQ(run(commands::reject_ws_request(state, "61")), null_answer);
    EXPECT_EQ(driver.count("Login"), 1);
    EXPECT_TRUE(state.decision_waiting("62"));
    // One that names the newer request does.
    EXPECT_EQ(run(commands::reject_ws_request(state, "62")), null_answer);
    EXPECT_TRUE(receives<Reject>(newer));
}

// Whatever waits for the user belongs to the request shown and to its page.
TEST_F(Approvals, WaitingEndsWhenThePopupMovesOnOrThePageLeaves) {
    // A batch whose screen another request replaced, or never had, ends.
    auto batch = waits_for_placement(81);
    show(82);
    EXPECT_EQ(received(batch).kind, Received<BulkPlacementDecision>::Kind::kClosed);
    auto unseen = state.open_bulk_placement(request_io.get_executor(), 83);
    EXPECT_EQ(received(unseen).kind, Received<BulkPlacementDecision>::Kind::kClosed);

    // Another page leaving touches nothing; this request's page leaving
    // withdraws it, and a late approval finds nothing and checks no PIN.
    auto other = std::make_shared<Page>("https://other.example.mn");
    auto waiting = waits_for_decision(84);
    state.page_left(*other);
    EXPECT_TRUE(state.decision_waiting("84"));
    EXPECT_FALSE(state.page_gone(84));
    state.page_left(*page);
    EXPECT_EQ(received(waiting).kind, Received<WsDecision>::Kind::kClosed);
    EXPECT_TRUE(state.page_gone(84));
    EXPECT_EQ(approve({.token = fake_token(), .pin = SecureString("1234")}), null_answer);
    EXPECT_EQ(driver.count("Login"), 0);

    // A request of a page that has gone already is withdrawn as it is shown,
    // and its batch can no longer wait either.
    auto late = waits_for_decision(85);
    EXPECT_EQ(received(late).kind, Received<WsDecision>::Kind::kClosed);
    auto late_batch = state.open_bulk_placement(request_io.get_executor(), 85);
    EXPECT_EQ(received(late_batch).kind, Received<BulkPlacementDecision>::Kind::kClosed);

    // The request shown stays the one answers without an id mean after it
    // ended, and its batch can still be placed.
    auto fresh = std::make_shared<Page>("https://portal.example.mn");
    auto ended = waits_for_decision(86, fresh);
    state.clear_pending(86);
    EXPECT_EQ(state.shown_id(), "86");
    auto placed = state.open_bulk_placement(request_io.get_executor(), 86);
    EXPECT_EQ(run(commands::cancel_bulk_placement(state, std::nullopt)), null_answer);
    EXPECT_TRUE(receives<CancelPlacement>(placed));
    EXPECT_EQ(received(ended).kind, Received<WsDecision>::Kind::kClosed);
}

TEST_F(Approvals, BulkPlacementSubmitAndCancelReachTheWaitingBatch) {
    auto batch = waits_for_placement(71);
    signing::pdf::Placement placement{.nx = 0.1, .ny = 0.2, .nw = 0.3, .nh = std::nullopt, .page = "last"};
    EXPECT_EQ(run(commands::submit_bulk_placement(state, placement, " not base64! ", std::nullopt)), null_answer);
    auto got = received(batch);
    ASSERT_EQ(got.kind, Received<BulkPlacementDecision>::Kind::kValue);
    const auto& submit = std::get<SubmitPlacement>(*got.value);
    EXPECT_EQ(submit.placement.page, "last");
    EXPECT_EQ(submit.placement.nw, 0.3);
    EXPECT_EQ(submit.stamp_b64, " not base64! ") << "handed on as sent";
    // The batch answered, a second submission finds nothing.
    EXPECT_EQ(run(commands::cancel_bulk_placement(state, std::nullopt)), null_answer);

    auto next = waits_for_placement(72);
    EXPECT_EQ(run(commands::cancel_bulk_placement(state, "71")), null_answer);  // an older batch's answer
    EXPECT_EQ(run(commands::cancel_bulk_placement(state, std::nullopt)), null_answer);
    EXPECT_TRUE(receives<CancelPlacement>(next));
}

// A page's request over a real WebSocket, answered from the pop-up's side:
// a wrong PIN leaves it waiting, the right one lets the approved work run.
TEST(ApprovalOverTheBridge, AWebPageRequestWaitsThroughAWrongPinAndCompletesWithTheRightOne) {
    const std::string page_origin = "https://portal.example.mn";
    auto handlers = ws_server::default_handlers();
    handlers.check_certificate = [](ws_server::Bridge&, const pkcs11::CertInfo&)
        -> boost::asio::awaitable<util::Status> { co_return util::Status{}; };
    handlers.execute_command = [](ws_server::Bridge&, int, const nlohmann::json&, const Approve& a, RequestId,
                                  ws_server::ProgressSender) -> boost::asio::awaitable<util::Result<std::string>> {
        co_return "{\"Status\":\"Success\",\"serial\":\"" + a.cert.serial_number + "\"}";
    };
    kktest::RunningBridge b({page_origin}, {}, handlers);
    kktest::TempDir dir;
    kktest::FakeDriver driver(dir / "libfake.so");
    pkcs11::TokenInfo token{.label = "Fake token 0", .serial = "FAKE0000", .driver_path = driver.path().string()};
    pkcs11::CertInfo cert;
    cert.serial_number = "01AB";
    kktest::ChildProcess page({"/usr/bin/python3", KK_WS_CLIENT, b.url(), page_origin, "{\"Command\":2,\"RegID\":\"R1\"}"},
                              {}, dir / "page.txt");
    b.ui->wait_events("ws-request");

    auto approve = [&](const char* pin) {
        return boost::asio::co_spawn(b.runtime.io(),
                                     commands::approve_ws_request(b.runtime, b.state(),
                                                                  {.token = token, .cert = cert, .pin = SecureString(pin)}),
                                     boost::asio::use_future)
            .get();
    };
    auto refused = approve("0000");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "wrong_pin");
    EXPECT_TRUE(b.state().busy()) << "the request still waits";
    EXPECT_EQ(approve("1234"), null_answer);
    EXPECT_EQ(page.wait(), 0);
    EXPECT_EQ(page.output(), "RECV {\"Status\":\"Success\",\"serial\":\"01AB\"}\nCLOSED 1005\n");
}

// What the pop-up reads beyond the summary, for requests sent over a real
// WebSocket: a typed request's whole data (its preview stops at 80
// characters) and the serial a tender upload requires; nothing once the
// request is no longer shown.
TEST(ApprovalOverTheBridge, TheShownRequestsDetailsHoldTheWholeDataAndTheRequiredSerial) {
    const std::string page_origin = "https://portal.example.mn";
    const std::string long_data = "to=\u202e4321\u202c amount=" + std::string(120, '9');
    struct Case {
        std::string message;
        nlohmann::json details;
    };
    const std::vector<Case> cases{
        {nlohmann::json{{"type", "e457cb50ed64bde0"}, {"data", long_data}}.dump(),
         {{"data", long_data}, {"certificate_serial", nullptr}}},
        {R"({"type":"055a3cb74cc69e86","data":{"b":1,"a":[1,2]}})",
         {{"data", R"({"a":[1,2],"b":1})"}, {"certificate_serial", nullptr}}},
        {R"({"Command":3,"PublicKeyPath":"https://portal.example.mn/key","UploadPath":"https://portal.example.mn/up","RegID":"R1","CertificateSerialNumber":" 01 AB-cd "})",
         {{"data", nullptr}, {"certificate_serial", "01 AB-cd"}}},
        {R"({"Command":3,"PublicKeyPath":"https://portal.example.mn/key","UploadPath":"https://portal.example.mn/up","RegID":"R1","CertificateSerialNumber":"  "})",
         {{"data", nullptr}, {"certificate_serial", nullptr}}},
        {R"({"Command":1,"RegID":"R1","CertificateSerialNumber":"01AB"})",
         {{"data", nullptr}, {"certificate_serial", nullptr}}},
    };
    kktest::RunningBridge b({page_origin});
    kktest::TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].message);
        kktest::ChildProcess page({"/usr/bin/python3", KK_WS_CLIENT, b.url(), page_origin, cases[i].message}, {},
                                  dir / ("page" + std::to_string(i) + ".txt"));
        auto shown = nlohmann::json::parse(b.ui->wait_events("ws-request", i + 1).back());
        const std::string id = shown["id"];
        auto details = commands::get_ws_request_details(b.state(), id);
        ASSERT_TRUE(details);
        EXPECT_EQ(nlohmann::json::parse(details->dump()), cases[i].details);
        EXPECT_EQ(*commands::get_ws_request_details(b.state(), id + "1"), null_answer) << "another request's id";

        boost::asio::co_spawn(b.runtime.io(), commands::reject_ws_request(b.state(), id), boost::asio::use_future).get();
        EXPECT_EQ(page.wait(), 0);
        EXPECT_EQ(*commands::get_ws_request_details(b.state(), id), null_answer) << "a refused request";
    }
}

// A page that goes away while its request waits for the user: the pop-up
// hears that it left, the request is withdrawn before the user can approve it
// (so no PIN reaches the token), and the next page is served at once.
TEST(ApprovalOverTheBridge, APageThatLeavesWithdrawsItsWaitingRequest) {
    const std::string page_origin = "https://portal.example.mn";
    kktest::RunningBridge b({page_origin}, {}, kktest::handlers_without_revocation());
    kktest::TempDir dir;
    kktest::FakeDriver driver(dir / "libfake.so");
    pkcs11::TokenInfo token{.label = "Fake token 0", .serial = "FAKE0000", .driver_path = driver.path().string()};
    pkcs11::CertInfo cert;
    cert.serial_number = "01AB";
    auto approve = [&](std::optional<std::string> id) {
        Approval approval{.token = token, .cert = cert, .pin = SecureString("1234"), .id = std::move(id)};
        return boost::asio::co_spawn(b.runtime.io(), commands::approve_ws_request(b.runtime, b.state(), approval),
                                     boost::asio::use_future)
            .get();
    };
    int pages = 0;
    auto page = [&](const std::string& request) {
        return std::make_unique<kktest::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", KK_WS_CLIENT, b.url(), page_origin, "--leave-on-usr1", request},
            std::vector<std::string>{}, dir / ("page" + std::to_string(++pages) + ".txt"));
    };
    // The id of the next request the pop-up is shown.
    auto shown = [&] {
        const auto n = b.ui->events("ws-request").size();
        return nlohmann::json::parse(b.ui->wait_events("ws-request", n + 1).at(n))["id"].get<std::string>();
    };

    const std::string simple = R"({"type":"e457cb50ed64bde0","data":"next"})";
    struct Case {
        std::string what;
        std::string request;
        bool killed;  // the page's process dies rather than close its connection
    } cases[] = {
        {"typed request, tab closed", simple, false},
        {"portal login, browser killed", R"({"Command":2,"SeasonId":"s1"})", true},
        {"PAdES phase 1, tab closed", R"({"type":"80354763cafbe996","description":"contract.pdf"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto results = b.ui->events("ws-result").size();
        auto leaving = page(c.request);
        const std::string id = shown();
        if (c.killed) {
            leaving->kill_now();
        } else {
            ::kill(leaving->pid(), SIGUSR1);
            EXPECT_EQ(leaving->wait(), 0);
        }
        EXPECT_EQ(b.ui->wait_events("ws-result", results + 1).at(results),
                  "{\"detail\":\"page_left\",\"id\":\"" + id + "\",\"ok\":false}");

        EXPECT_EQ(approve(id), null_answer);
        EXPECT_EQ(approve(std::nullopt), null_answer);
        EXPECT_EQ(driver.count("Login"), 0) << "the PIN never reached the token";

        auto next = page(simple);
        const std::string next_id = shown();
        EXPECT_NE(next_id, id);
        EXPECT_TRUE(b.state().decide(next_id, Reject{}));
        EXPECT_EQ(next->wait(), 0);
        EXPECT_THAT(next->output(), testing::HasSubstr("RECV {\"error\":\"user_cancelled\"}"));
    }
}

}  // namespace
