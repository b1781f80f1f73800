// Certificate enrollment against a loopback HTTPS double of the CA's endpoint
// that demands the client certificate, with a SoftHSM token.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "commands/enroll.hpp"
#include "https_double.hpp"
#include "loopback.hpp"
#include "pkcs11/cert_info.hpp"
#include "pkcs11/lock.hpp"
#include "soft_token.hpp"
#include "test_support.hpp"
#include "util/encoding.hpp"
#include "util/http.hpp"
#include "ws_flows/enroll_socket.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path is built from the source tree macro, so the script runs straight from the checkout and
// the build has to define KK_SOURCE_DIR.
const std::string kServer = std::string(KK_SOURCE_DIR) + "/tests/commands/enroll_server.py";
// Goes both into the settings and into the body the first test expects, so the two cannot drift
// apart.
const std::string kCaName = "KavrelKey Test Issuing 1";

// The enrollment endpoint double, with a throwaway TLS certificate for 127.0.0.1.
class EnrollServer {
public:
    // The script gets the test PKI's chain and directory as arguments. Its working files, the
    // reply to give and the request it saw, live in the "server" directory below the given one, so
    // each fixture has its own.
    explicit EnrollServer(const fs::path& dir)
        : double_(dir / "server", kServer,
                  {kktest::Pki::shared().pem("chain").string(), kktest::Pki::shared().dir.string()}) {}
    const std::string& url() const { return double_.url(); }
    const fs::path& cert() const { return double_.cert(); }
    // The first line of the file picks the behaviour and what follows is the body: "status
    // 400\n{...}" answers 400 with that JSON, while "issue" makes the double issue a certificate.
    // Write it before the command runs; it stays in force until it is replaced.
    void reply(const std::string& how) const { kktest::write_file(double_.dir() / "reply", how); }
    // The last request the double received; null when none came.
    nlohmann::json request() const {
        // The file outlives the request that made it. A test that sends several requests has to
        // delete it in between, or it may read an older one.
        if (!fs::exists(double_.dir() / "request.json")) return nullptr;
        return nlohmann::json::parse(kktest::read_file(double_.dir() / "request.json"));
    }

private:
    kktest::HttpsDouble double_;
};

// The defaulted comparison goes by kind first and then by id, so a sorted list holds Certificate,
// Private Key, Public Key in that order. Expected lists have to be written that way.
struct TokenObject {
    std::string kind;  // "Private Key", "Public Key", "Certificate"
    std::string id;    // hex, as pkcs11-tool prints it
    bool operator==(const TokenObject&) const = default;
    auto operator<=>(const TokenObject&) const = default;
    // Found by GoogleTest through argument-dependent lookup, so a failed comparison prints the
    // kind and id rather than raw bytes.
    friend void PrintTo(const TokenObject& o, std::ostream* out) { *out << o.kind << " " << o.id; }
};

// What pkcs11-tool, logged in, lists on the token, sorted.
std::vector<TokenObject> list_objects(const pkcs11::TokenInfo& token) {
    // The login matters: without it a PKCS#11 token hides its private objects, and a left-over
    // private key would go unnoticed. A separate tool does the listing, so the result does not
    // rest on the code under test.
    auto out = kktest::run_ok({"pkcs11-tool", "--module", kktest::SoftHsm::kModule, "--token-label", token.label,
                               "--login", "--pin", kktest::SoftHsm::kUserPin, "--list-objects"});
    std::vector<TokenObject> objects;
    std::istringstream lines(out);
    // A heading such as "Private Key Object; RSA" opens a new entry with an empty id, and the
    // indented lines below it describe that entry.
    for (std::string line; std::getline(lines, line);) {
        for (std::string kind : {"Private Key", "Public Key", "Certificate"})
            if (line.starts_with(kind + " Object")) objects.push_back({kind, ""});
        // "  ID:         0a1b" yields "0a1b": three characters are skipped for the marker and then
        // the padding. The indentation and non-empty checks keep text printed before the first
        // object from being taken for an id.
        if (auto at = line.find("ID:"); at != std::string::npos && line.starts_with("  ") && !objects.empty())
            objects.back().id = line.substr(line.find_first_not_of(' ', at + 3));
    }
    std::sort(objects.begin(), objects.end());
    return objects;
}

// Member order counts: the server is built from the directory's path, so dir comes first, and it
// is also destroyed after the server. GoogleTest makes a new fixture for every test, so the token
// starts without objects each time.
class Enroll : public testing::Test {
protected:
    kktest::TempDir dir;
    kktest::SoftToken t{"KK Enroll"};
    EnrollServer server{dir.path()};

    // Returned by value, so a test can spoil one field of its copy and leave the rest valid. The
    // double's own certificate serves as the trust anchor, which lets the client verify the TLS
    // connection to 127.0.0.1.
    commands::EnrollmentSettings settings() const {
        commands::EnrollmentSettings s;
        s.url = server.url();
        s.ca_name = kCaName;
        s.client_p12 = kktest::Pki::shared().dir / "user.p12";
        s.client_p12_password = util::SecureString("test");
        s.server_ca_file = server.cert();
        return s;
    }
    commands::EnrollmentRequest request(const std::string& username, const std::string& password,
                                        const std::string& pin = kktest::SoftHsm::kUserPin) const {
        // The aggregate takes token, PIN, user name, password, an order that differs from this
        // helper's parameters. Two neighbouring fields are secrets of the same type, so a swap
        // would still compile.
        return {t.token, util::SecureString(pin), username, util::SecureString(password)};
    }
};

TEST_F(Enroll, RequestMatchesTheCaInterfaceAndTheIssuedCertificateLandsBesideItsKey) {
    const std::string user = "Бат-Эрдэнэ Дорж";
    // A quote, a backslash, a non-ASCII letter, a tab and a slash each put the JSON escaping to
    // the test; the Cyrillic user name does the same for UTF-8 in the body and in the CSR subject.
    const std::string password = "pa\"ss\\wörd\t/1";
    server.reply("issue");
    testing::internal::CaptureStderr();
    auto answer = commands::create_certificate(request(user, password), settings());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(answer) << answer.error();

    // The request: POST to "/", JSON, presented with the installation's identity.
    auto seen = server.request();
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["path"], "/");
    EXPECT_EQ(seen["content_type"], "application/json");
    // The name comes from the client certificate, so this shows that the identity in user.p12 was
    // really presented in the handshake.
    EXPECT_EQ(seen["client_cn"], "Test User");
    // The body exactly as the compact writer puts these keys in ascending order.
    const std::string body = seen["body"];
    const auto fields = nlohmann::json::parse(body);
    const std::string csr = fields["certificate_request"];
    // An ordered_json keeps the keys as inserted, so dump() gives one fixed byte sequence to
    // compare with. The CSR is copied from the body because its key is new on every run; openssl
    // checks it separately below.
    nlohmann::ordered_json expected{{"certificate_authority_name", kCaName},
                                    {"certificate_request", csr},
                                    {"include_chain", true},
                                    {"password", password},
                                    {"username", user}};
    EXPECT_EQ(body, expected.dump());
    kktest::write_file(dir / "req.pem", csr);
    // -verify checks the CSR's signature against the public key inside it, which proves that the
    // token's private key signed it. The utf8 name option keeps the Cyrillic subject from being
    // printed as escapes.
    auto verified = kktest::run_ok({"openssl", "req", "-in", (dir / "req.pem").string(), "-verify", "-noout",
                                    "-subject", "-nameopt", "utf8"});
    EXPECT_NE(verified.find("verify OK"), std::string::npos) << verified;
    // The closing newline makes the CN the last part of the subject, so an extra attribute after
    // it would fail the test.
    EXPECT_NE(verified.find("subject=CN=" + user + "\n"), std::string::npos) << verified;

    // Three objects under one new id: the key pair and the certificate the double issued.
    auto key_id = util::hex_lower(util::Bytes((*answer)["key_id"].begin(), (*answer)["key_id"].end()));
    EXPECT_EQ(list_objects(t.token), (std::vector<TokenObject>{{"Certificate", key_id},
                                                               {"Private Key", key_id},
                                                               {"Public Key", key_id}}));
    util::Bytes der = (*answer)["raw_der"];
    // Rebuilding the record from the returned DER, slot and key id must give the same JSON, so no
    // field of the answer can disagree with the certificate itself.
    EXPECT_EQ(*answer, pkcs11::to_json(*pkcs11::cert_info_from_der(t.token.slot_id, der, *util::hex_decode(key_id))));
    EXPECT_EQ((*answer)["label"], user);
    EXPECT_EQ(answer->begin().key(), "slot_id");  // record keys in declared order
    kktest::write_file(dir / "issued.der", std::string(der.begin(), der.end()));
    kktest::run_ok({"openssl", "verify", "-CAfile", kktest::Pki::shared().pem("chain").string(),
                                  "-purpose", "any", (dir / "issued.der").string()});
}

TEST_F(Enroll, CertificateAsBase64OfItsPemWithStatus201) {
    server.reply("issue-pem");
    auto answer = commands::create_certificate(request("Test Holder", "secret"), settings());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["label"], "Test Holder");
    EXPECT_EQ(list_objects(t.token).size(), 3u);
}

TEST_F(Enroll, WrongPinStopsBeforeAnyRequest) {
    // The double is ready to issue, so the missing request can only come from the PIN check and
    // not from a server that would have refused anyway.
    server.reply("issue");
    testing::internal::CaptureStderr();
    auto answer = commands::create_certificate(request("X", "secret", "0000"), settings());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(answer.error(), "wrong_pin");
    EXPECT_TRUE(server.request().is_null());
    // list_objects logs in with the right PIN of its own, so the empty list means that no key was
    // generated.
    EXPECT_TRUE(list_objects(t.token).empty());
}

// Every failure after the key generation: the failed step's text, one line on
// standard error, and no key object left on the token.
TEST_F(Enroll, FailuresAfterKeyGenerationRemoveTheNewKeys) {
    const std::string long_body(2000, 'x');
    struct Case {
        std::string name;
        std::string reply;
        // May be empty, in which case the valid settings are used unchanged.
        std::function<void(commands::EnrollmentSettings&)> adjust;
        std::function<bool(const std::string&)> expected;
    };
    // Whole-text matches where the message is fixed, prefix matches where its tail comes from a
    // library or a parser and may vary.
    auto is = [](std::string text) { return [text](const std::string& e) { return e == text; }; };
    auto starts = [](std::string text) { return [text](const std::string& e) { return e.starts_with(text); }; };
    kktest::TempDir other;
    // A self-signed identity from outside the test PKI. Its bundle has the usual password "test",
    // so it opens normally and the failure comes only when the server is asked to accept it.
    kktest::run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=Stranger", "-keyout", (other / "k.pem").string(), "-out", (other / "c.pem").string()});
    kktest::run_ok({"openssl", "pkcs12", "-export", "-inkey", (other / "k.pem").string(), "-in",
                    (other / "c.pem").string(), "-passout", "pass:test", "-out", (other / "stranger.p12").string()});
    // The prefix tells how far the exchange got. With "hang" no answer begins, so the time-out
    // reads "EJBCA request: http: ..."; with "stall" the answer has started and the text is only
    // "http: ...". A long error body is cut to 512 characters followed by its full size, here 2000
    // bytes, and the same body exceeds the cap once that is lowered to 1000.
    const std::vector<Case> cases{
        {"wrong identity password", "issue", [](auto& s) { s.client_p12_password = util::SecureString("n0t-the-pass"); },
         is("client cert: PKCS#12: the password does not open the bundle (MAC check failed)")},
        {"identity the server refuses", "issue", [&](auto& s) { s.client_p12 = other / "stranger.p12"; },
         starts("EJBCA request: http: ")},
        {"4xx with body", "status 400\n{\"error\":\"unknown end entity\"}", {},
         is("EJBCA 400: {\"error\":\"unknown end entity\"}")},
        {"5xx with a long body, cut", "status 503\n" + long_body, {},
         is("EJBCA 503: " + std::string(512, 'x') + "… (2000 bytes)")},
        {"body that is no JSON", "status 200\nno json here", {}, starts("bad EJBCA response: ")},
        {"JSON without a certificate", "status 200\n{\"certificate\":null}", {},
         is("EJBCA response has no certificate")},
        {"certificate that is no base64", "status 200\n{\"certificate\":\"a*b=\"}", {}, starts("base64: ")},
        {"body that is no certificate", "status 200\n{\"certificate\":\"AAECAw==\"}", {}, starts("parse cert: ")},
        {"certificate for another key", "other-key", {},
         is("write cert: the certificate's public key is not the key pair's under this CKA_ID — nothing written")},
        {"time-out", "hang", [](auto& s) { s.limits.total_timeout = 1500ms; },
         starts("EJBCA request: http: Timeout was reached")},
        // Failures while the answer is read are the client's text alone.
        {"answer over the size cap", "status 200\n" + long_body, [](auto& s) { s.limits.max_response = 1000; },
         is("http: the answer is larger than 1000 bytes")},
        {"answer broken off", "cut\n{\"certificate\":", {}, starts("http: ")},
        {"answer that stalls", "stall\n{\"certificate\":", [](auto& s) { s.limits.total_timeout = 1500ms; },
         is("http: Timeout was reached")},
    };
    // All cases share one token, so each relies on the one before having left it empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((dir / "server" / "request.json").c_str());
        server.reply(c.reply);
        auto s = settings();
        if (c.adjust) c.adjust(s);
        testing::internal::CaptureStderr();
        auto answer = commands::create_certificate(request("Failing " + c.name, "secret"), s);
        // Collected before the first ASSERT: GoogleTest allows one stderr capture at a time, and
        // an early return would leave this one open.
        const auto err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(answer);
        EXPECT_TRUE(c.expected(answer.error())) << answer.error();
        // The count of 2 is the private and the public key. It is the same for the wrong bundle
        // password, so the identity is opened only after the key pair exists.
        EXPECT_EQ(err, "[enroll] failed (" + answer.error() + "); removed 2 orphan key object(s)\n");
        // Matters for the first case, whose wrong password must not turn up in the log line.
        EXPECT_EQ(err.find("n0t-the-pass"), std::string::npos);
        EXPECT_TRUE(list_objects(t.token).empty());
    }
    // The body after the dash is the whole (short) answer.
    server.reply("status 200\nno json here");
    auto answer = commands::create_certificate(request("Y", "secret"), settings());
    EXPECT_TRUE(answer.error().ends_with(" — no json here")) << answer.error();
}

TEST_F(Enroll, KeysStayWhenTheCleanUpCannotHaveTheTokenLock) {
    server.reply("status 400\nno such end entity");
    // held tells the test that the lock is taken; release tells the holder to let go. Without the
    // first, the command could run before the lock is held and the clean-up would succeed.
    std::promise<void> held, release;
    std::thread holder([&] {
        auto lock = pkcs11::lock_with_timeout(1s);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    auto s = settings();
    // The holder keeps the lock until the command has returned, so the clean-up is bound to run
    // out of time; a short wait keeps the test quick.
    s.limits.cleanup_lock_wait = 100ms;
    testing::internal::CaptureStderr();
    auto answer = commands::create_certificate(request("Busy", "secret"), s);
    const auto err = testing::internal::GetCapturedStderr();
    // Has to come before the join, as the holder thread is blocked on this promise.
    release.set_value();
    holder.join();
    // The caller still gets the CA's refusal. That the clean-up was skipped is reported on
    // standard error alone and does not replace the first error.
    EXPECT_EQ(answer.error(), "EJBCA 400: no such end entity");
    EXPECT_EQ(err, "[enroll] failed (EJBCA 400: no such end entity); key cleanup skipped: "
                   "token_busy: another token operation is still running\n");
    // Both key objects are still there, which also shows that the key generation went through
    // while the other thread held the lock.
    EXPECT_EQ(list_objects(t.token).size(), 2u);
}

TEST_F(Enroll, UnreachableEndpoint) {
    auto s = settings();
    // A free port has no listener, so the connection fails with the keys already generated, and
    // they have to be removed as after any other failure.
    s.url = "https://127.0.0.1:" + std::to_string(kktest::free_port()) + "/";
    testing::internal::CaptureStderr();
    auto answer = commands::create_certificate(request("Nobody", "secret"), s);
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("EJBCA request: http: ")) << answer.error();
    EXPECT_EQ(err, "[enroll] failed (" + answer.error() + "); removed 2 orphan key object(s)\n");
    EXPECT_TRUE(list_objects(t.token).empty());
}

TEST(EnrollDecodeCertificate, DerOrPemUnderBase64) {
    const auto der = kktest::Pki::shared().der_bytes("user");
    const auto pem = kktest::read_file(kktest::Pki::shared().pem("user"));
    std::string crlf_pem;
    // Turns each "\n" into "\r\n", so the PEM is also tried with Windows line ends.
    for (char c : pem) crlf_pem += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Four spellings of one certificate: bare DER, DER with white space around the base64, PEM,
    // and PEM with CRLF. Each must come back as the same DER bytes.
    for (const std::string& text : {util::base64_encode(der), " \n" + util::base64_encode(der) + "\t\n",
                                    util::base64_encode(util::as_bytes(pem)),
                                    util::base64_encode(util::as_bytes(crlf_pem))}) {
        auto decoded = ws_server::decode_certificate(text);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, der);
    }
    // White space is tolerated around the text, as above, but not inside it.
    EXPECT_TRUE(ws_server::decode_certificate("QUJD RA==").error().starts_with("base64: "));
    // The outer base64 is valid and the PEM markers are found, but "*" is no base64 symbol, so the
    // error must name the inner layer.
    const std::string bad_inner = "-----BEGIN CERTIFICATE-----\nMII*\n-----END CERTIFICATE-----\n";
    EXPECT_TRUE(ws_server::decode_certificate(util::base64_encode(util::as_bytes(bad_inner)))
                    .error()
                    .starts_with("inner base64: "));
    // Other bytes are answered as they are: no certificate check here.
    EXPECT_EQ(*ws_server::decode_certificate("AQID"), (util::Bytes{1, 2, 3}));
}

// The client identity from a PKCS#12 bundle, modern or made with the legacy
// algorithms (RC2-40, 3DES) that OpenSSL 3 keeps in its legacy provider.
TEST(EnrollClientIdentity, ModernAndLegacyBundles) {
    const auto& pki = kktest::Pki::shared();
    kktest::TempDir dir;
    const auto legacy = dir / "legacy.p12";
    // The bundle carries the issuing subca beside the user's certificate, so both bundles can be
    // held to the same expected chain below.
    kktest::run_ok({"openssl", "pkcs12", "-export", "-legacy", "-inkey", pki.key("user").string(), "-in",
                    pki.pem("user").string(), "-certfile", pki.pem("subca").string(), "-passout", "pass:test", "-out",
                    legacy.string()});
    // Without the legacy provider the bundle does not open.
    EXPECT_NE(kktest::run({"openssl", "pkcs12", "-in", legacy.string(), "-passin", "pass:test", "-nokeys"}).exit_code, 0);

    const auto user_pem = kktest::read_file(pki.pem("user"));
    const auto subca_pem = kktest::read_file(pki.pem("subca"));
    const auto user_pub = kktest::run_ok({"openssl", "pkey", "-in", pki.key("user").string(), "-pubout"});
    for (const auto& bundle : {pki.dir / "user.p12", legacy}) {
        SCOPED_TRACE(bundle.string());
        auto identity = util::http::ClientIdentity::from_pkcs12(kktest::read_bytes(bundle), util::SecureString("test"));
        ASSERT_TRUE(identity) << identity.error();
        // The client's own certificate comes first and its issuer after it, the order TLS expects
        // in a certificate chain.
        EXPECT_EQ(identity->certificate_pem(), user_pem + subca_pem);
        kktest::write_file(dir / "key.pem", std::string(identity->key_pem().view()));
        // Public keys are compared because one private key can be written as PEM in more than one
        // form, so the private texts need not match.
        EXPECT_EQ(kktest::run_ok({"openssl", "pkey", "-in", (dir / "key.pem").string(), "-pubout"}), user_pub);
    }
    // A bundle without a password.
    kktest::run_ok({"openssl", "pkcs12", "-export", "-inkey", pki.key("user").string(), "-in", pki.pem("user").string(),
                    "-passout", "pass:", "-out", (dir / "open.p12").string()});
    auto open = util::http::ClientIdentity::from_pkcs12(kktest::read_bytes(dir / "open.p12"), util::SecureString(""));
    ASSERT_TRUE(open) << open.error();
    // No -certfile was given here, so the chain is the user's certificate alone.
    EXPECT_EQ(open->certificate_pem(), user_pem);

    // The legacy algorithms stay out of the program's default library context.
    EXPECT_EQ(EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr), nullptr);
    // The failed fetch leaves an entry on OpenSSL's error queue for this thread. It is cleared so
    // that the next calls start with an empty queue.
    ERR_clear_error();
    // A wrong password on the legacy bundle must give the same text as on the modern one, not a
    // complaint about an unsupported algorithm.
    EXPECT_EQ(util::http::ClientIdentity::from_pkcs12(kktest::read_bytes(legacy), util::SecureString("nope")).error(),
              "PKCS#12: the password does not open the bundle (MAC check failed)");
    EXPECT_TRUE(util::http::ClientIdentity::from_pkcs12(util::Bytes{1, 2, 3}, util::SecureString("test"))
                    .error()
                    .starts_with("PKCS#12: "));
}

}  // namespace
