// The portal commands through the running bridge: a python3-websockets page,
// the approval answered through the decision interface, and a SoftHSM token
// holding the test PKI's user key.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_support.hpp"
#include "child_process.hpp"
#include "soft_token.hpp"
#include "test_support.hpp"
#include "util/encoding.hpp"

namespace {

using kktest::RunningBridge;
using nlohmann::json;
using testing::HasSubstr;

const std::string kPage = "https://portal.example.mn";
const std::string kClient = KK_WS_CLIENT;

// The bridge as shipped, except that the certificate check passes (the test
// PKI has no revocation service).
ws_server::Handlers portal_handlers() {
    auto handlers = ws_server::default_handlers();
    handlers.check_certificate = [](ws_server::Bridge&, const pkcs11::CertInfo&)
        -> boost::asio::awaitable<util::Status> { co_return util::Status{}; };
    return handlers;
}

// One bridge with its own token and page output directory. Members are built in declaration order
// and destroyed in reverse, so the token is there before the bridge starts and outlives it. The
// user key is imported in the constructor body, when the bridge is already running but no page has
// sent anything.
struct Portal {
    kktest::SoftToken soft;
    RunningBridge bridge{{kPage}, {}, portal_handlers()};
    kktest::TempDir out_dir;

    Portal() { soft.import_user(); }

    // Everything but the PIN comes from the real token, so a test that passes another PIN changes
    // just that one thing.
    ws_server::Approve approval(std::string pin = kktest::SoftHsm::kUserPin) const {
        ws_server::Approve a;
        a.token = soft.token;
        a.cert = soft.user_cert();
        a.pin = util::SecureString(pin);
        return a;
    }

    // Sends `request`, approves it with `approve` and gives the page's reply.
    std::string exchange(const std::string& request, const ws_server::Approve& approve) {
        // Counted before the page starts, so that index n is this request's event even when the
        // same Portal has served earlier exchanges. It also gives each page its own output file.
        const auto n = bridge.ui->events("ws-request").size();
        kktest::ChildProcess page({"/usr/bin/python3", kClient, bridge.url(), kPage, request}, {},
                                  out_dir / ("page" + std::to_string(n) + ".txt"));
        // The request's id is known only from the event shown to the user interface, so the event
        // must arrive before the decision can be made. The decision in turn must come before
        // page.wait(), as the page is waiting for its reply.
        auto shown = bridge.ui->wait_events("ws-request", n + 1);
        EXPECT_TRUE(bridge.state().decide(json::parse(shown.at(n))["id"].get<std::string>(), approve));
        EXPECT_EQ(page.wait(), 0);
        std::string out = page.output();
        const std::string recv = "RECV ";
        auto start = out.find(recv);
        // Without a RECV line the whole output is returned, so the caller's failed comparison
        // shows what the page printed instead.
        if (start == std::string::npos) return out;
        start += recv.size();
        return out.substr(start, out.find('\n', start) - start);
    }
};

// Checks a SHA-256 signature over `data` with the certificate's own public key. A certificate that
// does not parse counts as not verified.
bool verifies(const util::Bytes& cert_der, const std::string& data, const util::Bytes& signature) {
    // d2i_X509 moves the pointer it is given, so it gets a copy.
    const unsigned char* p = cert_der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
    if (!cert) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // OpenSSL returns 1 for success, and 0 or a negative number for a mismatch or an error, so the
    // results are compared with 1 and not used as truth values. The public key is borrowed from
    // the certificate, which is therefore freed last.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    X509_free(cert);
    return ok;
}

TEST(PortalCommands, RegisterEchoesTheRequestWithTheIdentityInKeyOrder) {
    Portal p;
    const std::string reply =
        p.exchange("{\"Command\":1,\"RegID\":\"R1\",\"OrgRegID\":\"O1\",\"zeta\":[1,{\"b\":2,\"a\":1}]}", p.approval());
    auto cert = p.soft.user_cert();
    // Compared as text, since parsing would hide the order of the keys. Keys are sorted at each
    // depth, so {"b":2,"a":1} comes back as {"a":1,"b":2}, while the array keeps its order.
    EXPECT_EQ(reply, "{\"Certificate\":\"" + util::base64_encode(cert.raw_der) +
                         "\",\"CertificateSerialNumber\":\"" + cert.serial_number +
                         "\",\"Command\":1,\"Description\":\"\",\"OrgRegID\":\"O1\",\"RegID\":\"R1\","
                         "\"Status\":\"Success\",\"TokenSerialNumber\":\"" + p.soft.token.serial +
                         "\",\"zeta\":[1,{\"a\":1,\"b\":2}]}");
    EXPECT_THAT(p.bridge.ui->wait_events("ws-result").at(0), HasSubstr("\"ok\":true"));
}

TEST(PortalCommands, RegisterWithAWrongPinAnswersTheTokenText) {
    Portal p;
    const std::string reply = p.exchange("{\"Command\":1,\"RegID\":\"R1\"}", p.approval("999999"));
    // A refusal keeps the request's own members and adds the description and status, but nothing
    // of the certificate or token.
    EXPECT_EQ(reply, "{\"Command\":1,\"Description\":\"wrong_pin\",\"RegID\":\"R1\",\"Status\":\"Error\"}");
    EXPECT_THAT(p.bridge.ui->wait_events("ws-result").at(0), HasSubstr("\"detail\":\"wrong_pin\""));
}

// The season id's bytes exactly as received; anything but a string signs
// nothing at all, and still answers a signature.
TEST(PortalCommands, LoginSignsTheSeasonIdAsReceived) {
    struct Case {
        std::string season_member;
        std::string signed_data;
    } cases[] = {
        {",\"SeasonId\":\" S-2026 \\u00e9\"", " S-2026 \xc3\xa9"},
        {",\"SeasonId\":42", ""},
        {"", ""},
    };
    Portal p;
    auto cert = p.soft.user_cert();
    for (const auto& c : cases) {
        const std::string reply = p.exchange("{\"Command\":2,\"RegID\":\"R1\"" + c.season_member + "}", p.approval());
        auto parsed = json::parse(reply);
        // A successful login has neither of these members, unlike a successful registration, which
        // carries both.
        EXPECT_FALSE(parsed.contains("Status")) << reply;
        EXPECT_FALSE(parsed.contains("Description")) << reply;
        EXPECT_EQ(parsed["Certificate"], util::base64_encode(cert.raw_der));
        EXPECT_EQ(parsed["CertificateSerialNumber"], cert.serial_number);
        EXPECT_EQ(parsed["TokenSerialNumber"], p.soft.token.serial);
        EXPECT_EQ(parsed["RegID"], "R1");
        auto signature = util::base64_decode(parsed["SeasonCT"].get<std::string>());
        // Stops the test here, as the signature is dereferenced on the next line.
        ASSERT_TRUE(signature) << reply;
        EXPECT_TRUE(verifies(cert.raw_der, c.signed_data, *signature)) << c.season_member;
    }
    // A refused PIN signs nothing and answers the token's text.
    EXPECT_THAT(p.exchange("{\"Command\":2,\"SeasonId\":\"S\"}", p.approval("000000")),
                HasSubstr("\"Description\":\"wrong_pin\",\"SeasonId\":\"S\",\"Status\":\"Error\"}"));
}

// Addresses that are not https and a one-time code that would end its
// header are refused before anything is requested or the token is used: the
// approval names a token that does not exist, and the https addresses point
// at a listener that must see no connection.
TEST(PortalCommands, UnsafeAddressesAndCodesAreRefusedFirst) {
    // Filled in by listen_loopback, and needed before the addresses below can be built.
    std::uint16_t port = 0;
    const int listener = kktest::listen_loopback(port);
    ::fcntl(listener, F_SETFL, O_NONBLOCK);
    const std::string ok = "https://127.0.0.1:" + std::to_string(port);
    // Both addresses here are acceptable, so the cases with a control character in the code can
    // fail only because of the code. Where a bad second entry follows this one, the refusal must
    // come before this entry is downloaded.
    const std::string entry = "{\"SignFileName\":\"" + ok + "/a.pdf\",\"SignedFileName\":\"" + ok + "/up\"}";
    struct Case {
        std::string request;
        std::string description;
    } cases[] = {
        {"{\"Command\":3,\"PublicKeyPath\":\"" + ok + "/key\",\"UploadPath\":\"http://127.0.0.1:" +
             std::to_string(port) + "/up\"}",
         "upload: http: only https addresses are allowed"},
        {"{\"Command\":3,\"PublicKeyPath\":\"file:///etc/passwd\",\"UploadPath\":\"" + ok + "/up\"}",
         "pubkey download: http: only https addresses are allowed"},
        {"{\"Command\":3,\"UploadPath\":\"" + ok + "/up\"}",
         "pubkey download: http: only https addresses are allowed"},
        {"{\"Command\":4,\"OTP\":\"12\\n34\",\"PDFFiles\":[" + entry + "]}", "invalid OTP: control character"},
        {"{\"Command\":4,\"OTP\":\"12\\u007f\",\"PDFFiles\":[" + entry + "]}", "invalid OTP: control character"},
        {"{\"Command\":4,\"OTP\":\"1234\",\"PDFFiles\":[" + entry + ",{\"SignFileName\":\"" + ok +
             "/b.pdf\",\"SignedFileName\":\"FILE:///etc/passwd\"}]}",
         "upload: http: only https addresses are allowed"},
        {"{\"Command\":4,\"PDFFiles\":[null,{\"SignFileName\":\"http://127.0.0.1:" + std::to_string(port) +
             "/a.pdf\"}]}",
         "download: http: only https addresses are allowed"},
    };
    Portal p;
    auto approval = p.approval();
    // Only the label is changed; the certificate and PIN stay good.
    approval.token.label = "No Such Token";
    for (const auto& c : cases) {
        auto reply = json::parse(p.exchange(c.request, approval));
        EXPECT_EQ(reply["Status"], "Error") << c.request;
        EXPECT_EQ(reply["Description"], c.description) << c.request;
    }
    // The kernel queues a loopback connection even if nobody accepts it, so one look at the end
    // covers all the cases. The listener is non-blocking, so an empty queue returns at once
    // instead of hanging the test.
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    // Tells an empty queue from an accept that failed for another reason.
    EXPECT_EQ(errno, EAGAIN);
    ::close(listener);
}

}  // namespace
