// Typed requests end to end: a page on python3-websockets asks, the recorder
// approves with a SoftHSM token, and openssl checks every reply over the
// bytes that were meant to be signed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge_support.hpp"
#include "child_process.hpp"
#include "diag/log.hpp"
#include "soft_token.hpp"
#include "test_support.hpp"
#include "util/encoding.hpp"
#include "ws_flows/typed_sign.hpp"

namespace {

using kktest::handlers_without_revocation;
using kktest::RunningBridge;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

const std::string kPage = "https://portal.example.mn";

// Holds a token with a user certificate and a running bridge for one test. A test hands a request
// to ask(), which plays both the page and the approving user, then passes the reply's signature to
// openssl_verify(). Members are destroyed in reverse order, so the bridge goes before the token
// and the folder that were set up ahead of it.
class TypedSigning : public testing::Test {
protected:
    void SetUp() override {
        diag::init(dir.path());
        soft.import_user();
    }

    // Sends `request`, approves it with the user certificate and `pin`, and
    // returns the page's one reply.
    std::string ask(const json& request, const std::string& pin = kktest::SoftHsm::kUserPin) {
        // The page runs as a separate process because it stays blocked on its reply until the
        // approval below is given.
        kktest::ChildProcess page({"/usr/bin/python3", KK_WS_CLIENT, bridge.url(), kPage, request.dump()}, {},
                                  dir / "page.txt");
        auto shown = bridge.ui->wait_events("ws-request", ++asked);
        // An ASSERT needs a function returning void, so a timeout is recorded here and ends in an
        // empty reply. Parsing that as JSON throws, which stops the calling test.
        EXPECT_EQ(shown.size(), asked);
        if (shown.size() != asked) return "";
        ws_server::Approve approve{soft.token, soft.user_cert(), util::SecureString(pin)};
        EXPECT_TRUE(bridge.state().decide(json::parse(shown.back())["id"].get<std::string>(), std::move(approve)));
        EXPECT_EQ(page.wait(), 0);
        auto out = page.output();
        auto start = out.find("RECV ");
        auto end = out.find('\n', start);
        // Cuts the reply out of the client's output: for "RECV {}\nCLOSED 1005\n" the line ends at
        // 7, and 7 - 0 - 5 leaves the two characters "{}". Without a RECV line the whole output is
        // returned, so the failure message shows what the client printed.
        return start == std::string::npos ? out : out.substr(start + 5, end - start - 5);
    }

    // openssl's verdict on `signature` over `signed_bytes` under the key of `cert_der`.
    kktest::CommandResult openssl_verify(const util::Bytes& cert_der, const std::string& signed_bytes,
                                         const std::string& signature_b64) {
        kktest::write_file(dir / "cert.der", std::string(cert_der.begin(), cert_der.end()));
        // openssl dgst verifies against a public key and not a certificate, so the key is
        // extracted first.
        kktest::run_ok({"openssl", "x509", "-inform", "DER", "-in", (dir / "cert.der").string(), "-pubkey", "-noout",
                        "-out", (dir / "pub.pem").string()});
        kktest::write_file(dir / "signed.bin", signed_bytes);
        auto signature = util::base64_decode(signature_b64);
        EXPECT_TRUE(signature);
        kktest::write_file(dir / "sig.bin", std::string(signature->begin(), signature->end()));
        // The exit code is the verdict, 0 for a match, and is left to the caller; the key
        // extraction above goes through run_ok instead.
        return kktest::run({"openssl", "dgst", "-sha256", "-verify", (dir / "pub.pem").string(), "-signature",
                            (dir / "sig.bin").string(), (dir / "signed.bin").string()});
    }

    kktest::TempDir dir;
    kktest::SoftToken soft{"kk-typed"};
    // The substituted handlers accept whatever certificate is used, so the results do not hang on
    // a revocation answer.
    RunningBridge bridge{{kPage}, {}, handlers_without_revocation()};
    // Counts the requests of this test, since the recorder's list of shown requests keeps growing;
    // ask() raises it before waiting.
    std::size_t asked = 0;
};

std::string b64(const std::string& text) { return util::base64_encode(util::as_bytes(text)); }

TEST_F(TypedSigning, SimpleAndRawSignExactlyTheirBytes) {
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end.
    const std::string three_bytes("\x00\xff\x10", 3);
    struct Case {
        json request;
        // The exact bytes openssl must accept. 9007199254740993 is 2^53 + 1, which a double would
        // turn into ...992, so integers may not pass through floating point. The numbers are not
        // echoed either: dump() sends 1e21 as 1e+21 and 1e-7 as 1e-07, while the signed text has
        // the short forms.
        std::string signed_bytes;
    } cases[] = {
        {{{"type", ws_server::kSimpleTypeId}, {"data", "Сайн байна уу"}}, "Сайн байна уу"},
        {{{"type", ws_server::kSimpleTypeId}, {"data", ""}}, ""},
        // An object is signed as its compact text, keys sorted, integers exact.
        {json::parse(std::string(R"({"type":")") + std::string(ws_server::kSimpleTypeId) +
                     R"(","data":{"b":1,"a":2,"n":9007199254740993,"m":-9223372036854775808,"u":18446744073709551615,"f":1.0}})"),
         R"({"a":2,"b":1,"f":1.0,"m":-9223372036854775808,"n":9007199254740993,"u":18446744073709551615})"},
        // Other numbers as a page writes them: the shortest digits, a bare exponent.
        {json::parse(std::string(R"({"type":")") + std::string(ws_server::kSimpleTypeId) +
                     R"(","data":{"s":1e-7,"l":1e21,"h":1.5e300,"p":0.000001}})"),
         R"({"h":1.5e300,"l":1e21,"p":0.000001,"s":1e-7})"},
        {{{"type", ws_server::kRawTypeId}, {"data", b64(three_bytes)}, {"description", "three"}}, three_bytes},
        {{{"type", ws_server::kRawTypeId}, {"data", " \n" + b64(three_bytes) + "\t "}, {"description", "three"}},
         three_bytes},
    };
    const auto cert = soft.user_cert();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        auto reply = json::parse(ask(c.request));
        // Status, certificate and signature, and nothing more.
        ASSERT_EQ(reply.size(), 3u) << reply.dump();
        EXPECT_EQ(reply["status"], "success");
        EXPECT_EQ(reply["certificate"], util::base64_encode(cert.raw_der));
        auto verdict = openssl_verify(cert.raw_der, c.signed_bytes, reply["signature"]);
        EXPECT_EQ(verdict.exit_code, 0) << verdict.output;
    }
    // The last request must have released the bridge, or a later page would find it occupied.
    EXPECT_FALSE(bridge.state().busy());
}

TEST_F(TypedSigning, StructuredSignsTheTextItReturns) {
    const std::string data = "line \"one\"\nline two";
    // Whole seconds, like the time stamp in the signed text, and taken before asking, so the stamp
    // cannot be smaller.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string text = ask({{"type", ws_server::kStructuredTypeId}, {"data", data}});
    auto reply = json::parse(text);
    ASSERT_EQ(reply.size(), 4u) << text;
    EXPECT_EQ(reply["status"], "success");
    // Kept as the returned string, because the signature covers these exact characters; a parsed
    // and rewritten copy might differ.
    const std::string t = reply["tobesigned"];
    auto fields = json::parse(t);
    const std::string stamp = fields["timeStamp"];
    EXPECT_GE(std::stoll(stamp), before);
    // Keys sorted, no white space, the quotation mark and line feed escaped.
    EXPECT_EQ(t, "{\"data\":\"line \\\"one\\\"\\nline two\",\"keyID\":\"" + util::base64_encode(soft.user_cert().key_id) +
                     "\",\"sn\":\"" + soft.user_cert().serial_number + "\",\"timeStamp\":\"" + stamp + "\"}");
    // The reply itself is compact with sorted keys.
    EXPECT_THAT(text, StartsWith("{\"certificate\":\""));
    auto verdict = openssl_verify(soft.user_cert().raw_der, t, reply["signature"]);
    EXPECT_EQ(verdict.exit_code, 0) << verdict.output;
}

TEST_F(TypedSigning, EncryptUploadDecryptsWithOpensslToTheSignedText) {
    const auto& pki = kktest::Pki::shared();
    // This shared certificate serves as the recipient because the test also has its private key,
    // which it needs for decrypting below.
    const std::string recipient = util::base64_encode(pki.der_bytes("ocsp"));
    auto reply = json::parse(ask({{"type", ws_server::kEncryptUploadTypeId}, {"data", "bid 42"}, {"cert", recipient}}));
    ASSERT_EQ(reply.size(), 4u) << reply.dump();
    for (const char* key : {"cipher", "meta", "signature", "status"}) EXPECT_TRUE(reply.contains(key)) << key;

    auto meta = util::base64_decode(reply["meta"].get<std::string>());
    auto cipher = util::base64_decode(reply["cipher"].get<std::string>());
    ASSERT_TRUE(meta && cipher);
    kktest::write_file(dir / "meta.bin", std::string(meta->begin(), meta->end()));
    kktest::write_file(dir / "cipher.bin", std::string(cipher->begin(), cipher->end()));
    // The meta field is the content key wrapped for the recipient: decrypting it yields a 16-byte
    // IV followed by a 16-byte AES key.
    kktest::run_ok({"openssl", "pkeyutl", "-decrypt", "-inkey", pki.key("ocsp").string(), "-in",
                    (dir / "meta.bin").string(), "-out", (dir / "ivkey.bin").string()});
    auto iv_key = kktest::read_bytes(dir / "ivkey.bin");
    // A shorter result would make the slices below wrong, or make substr throw.
    ASSERT_EQ(iv_key.size(), 32u);
    const std::string hex = util::hex_lower(iv_key);
    // Two hex digits stand for one byte, so the first 32 digits are the IV and the remaining 32
    // the key.
    kktest::run_ok({"openssl", "enc", "-d", "-aes-128-cbc", "-iv", hex.substr(0, 32), "-K", hex.substr(32), "-in",
                    (dir / "cipher.bin").string(), "-out", (dir / "plain.txt").string()});
    const std::string p = kktest::read_file(dir / "plain.txt");

    auto fields = json::parse(p);
    ASSERT_EQ(fields.size(), 5u) << p;
    EXPECT_EQ(fields["data"], "bid 42");
    // The time stamp is the one part the test cannot know beforehand, so it is read back from the
    // decrypted text and the whole text is rebuilt around it for comparison.
    EXPECT_EQ(p, ws_server::encryptupload_text("bid 42", soft.user_cert(), std::stoull(fields["timeStamp"].get<std::string>())));
    // The reply has no certificate field; the signer's certificate travels inside the encrypted
    // text. The signature covers that plain text, not the cipher.
    auto signer = util::base64_decode(fields["certificate"].get<std::string>());
    ASSERT_TRUE(signer);
    auto verdict = openssl_verify(*signer, p, reply["signature"]);
    EXPECT_EQ(verdict.exit_code, 0) << verdict.output;
}

TEST_F(TypedSigning, FailuresEndTheRequestWithTheirText) {
    const std::string recipient = util::base64_encode(kktest::Pki::shared().der_bytes("ocsp"));
    // The first recipient is a valid certificate spoiled by a trailing line feed: unlike the data
    // of a raw request, this field is not trimmed. The second is proper base64 whose content is no
    // certificate.
    struct Case {
        json request;
        std::string pin;
        std::string detail_prefix;
    } cases[] = {
        // The recipient is read before the token: a wrong PIN is never tried.
        {{{"type", ws_server::kEncryptUploadTypeId}, {"data", "x"}, {"cert", recipient + "\n"}}, "0000", "bad cert: "},
        {{{"type", ws_server::kEncryptUploadTypeId}, {"data", "x"}, {"cert", b64("not a certificate")}},
         kktest::SoftHsm::kUserPin, "parse cert"},
        {{{"type", ws_server::kSimpleTypeId}, {"data", "x"}}, "0000", "wrong_pin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        auto reply = json::parse(ask(c.request, c.pin));
        EXPECT_EQ(reply["error"], "sign_failed") << reply.dump();
        EXPECT_THAT(reply["detail"].get<std::string>(), StartsWith(c.detail_prefix));
        // This reads the record without waiting, so the result event must have been emitted by the
        // time the page's process has ended.
        auto results = bridge.ui->events("ws-result");
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(json::parse(results.back())["ok"], false);
    }
}

// Calls the text builder directly, with no token or bridge, so that a fixed time can be compared
// as a whole string.
TEST(TypedTexts, StructuredTextFollowsTheFixedForm) {
    pkcs11::CertInfo cert;
    cert.serial_number = "0A1B";
    cert.key_id = {0x01, 0x02};
    EXPECT_EQ(ws_server::structured_text("x", cert, 1700000000),
              R"({"data":"x","keyID":"AQI=","sn":"0A1B","timeStamp":"1700000000"})");
    // Without a key id the member stays, as an empty string. Data that looks like JSON is still
    // escaped as text and not nested as an object.
    cert.key_id.clear();
    EXPECT_EQ(ws_server::structured_text("{\"a\":1}", cert, 0),
              R"({"data":"{\"a\":1}","keyID":"","sn":"0A1B","timeStamp":"0"})");
}

}  // namespace
