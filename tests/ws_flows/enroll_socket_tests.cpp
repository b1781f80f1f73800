// Enrollment over the socket end to end: a page on python3-websockets sends
// Command 8, openssl checks the request and issues the certificate with the
// test CA, Command 9 brings it back, and pkcs11-tool shows what the SoftHSM
// token then holds.
#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge_support.hpp"
#include "child_process.hpp"
#include "diag/log.hpp"
#include "pkcs11/cert_info.hpp"
#include "soft_token.hpp"
#include "test_support.hpp"
#include "util/encoding.hpp"
#include "ws_flows/enroll_socket.hpp"
#include "ws_flows/typed_sign.hpp"

namespace {

using kktest::RunningBridge;
using nlohmann::json;
using testing::HasSubstr;
namespace fs = std::filesystem;

const std::string kPage = "https://portal.example.mn";
// Swaps the file name after the last slash of the client's path, so both page scripts must lie in
// one folder.
const std::string kEnrollPage = std::string(KK_WS_CLIENT).substr(0, std::string(KK_WS_CLIENT).rfind('/')) +
                                "/enroll_page.py";

// The search resumes one character after each hit, so overlapping matches would count too.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A test runs start(), eight_reply(), then finish(). The FIFO keeps the page and the test in step:
// the page holds its connection open after the Command 8 reply until the test has used that reply
// to build the second message.
class Enrollment : public testing::Test {
protected:
    void SetUp() override {
        diag::init(dir.path());
        // The FIFO must exist before start() hands its path to the page; each test makes one and
        // may reuse it for several pages.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }

    // Starts the page with Command 8 and approves it; the page then waits
    // for the text the test writes with `second`.
    std::unique_ptr<kktest::ChildProcess> start(const std::string& command_eight = R"({"Command":8})") {
        auto page = std::make_unique<kktest::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", kEnrollPage, bridge.url(), kPage, command_eight, fifo.string()},
            std::vector<std::string>{}, dir / "page.txt");
        // The recorder keeps earlier events, so the wait is for the running total: the third
        // start() in a test waits for three requests and takes the last.
        auto shown = bridge.ui->wait_events("ws-request", ++asked);
        EXPECT_EQ(shown.size(), asked);
        // EXPECT does not stop the function, so this guard keeps back() off an empty list when no
        // request came.
        if (shown.size() == asked) {
            info = json::parse(shown.back());
            EXPECT_TRUE(bridge.state().decide(info["id"].get<std::string>(),
                                              ws_server::ApproveWithoutCert{soft.token, soft.pin}));
        }
        return page;
    }

    // The Command 8 reply, once the page waits for its second message.
    json eight_reply(kktest::ChildProcess& page) {
        // Opening a FIFO for writing blocks until a reader opens it, which is why the output read
        // next already holds the reply.
        pipe.open(fifo);  // opens once the page has printed the reply
        auto out = page.output();
        auto at = out.find("RECV ");
        // Skips the five characters of "RECV " and stops before the line end, leaving the bare
        // JSON.
        return json::parse(out.substr(at + 5, out.find('\n', at) - at - 5));
    }
    // The second message (empty: the page leaves without one) and its reply.
    std::string finish(kktest::ChildProcess& page, const std::string& text) {
        pipe << text;
        // Closing gives the reader end of file, which ends the message; with empty text that is
        // all the page sees.
        pipe.close();
        EXPECT_EQ(page.wait(), 0);
        auto out = page.output();
        // Starts one past the first "RECV ", so it finds the second reply. With no reply at all,
        // npos + 1 wraps to 0, the search fails again and the result is empty.
        auto at = out.find("RECV ", out.find("RECV ") + 1);
        return at == std::string::npos ? "" : out.substr(at + 5, out.find('\n', at) - at - 5);
    }

    // Logs in with the user PIN because a token hides private objects, such as private keys, from
    // a session without login.
    std::string objects() {
        return kktest::run({"pkcs11-tool", "--module", kktest::SoftHsm::kModule, "--token-label", soft.token.label,
                            "--login", "--pin", kktest::SoftHsm::kUserPin, "--list-objects"})
            .output;
    }

    // The test CA's certificate for the request in `reply`, as PEM text.
    std::string issue(const json& reply) {
        kktest::write_file(dir / "req.pem", reply["CRSRequest"].get<std::string>());
        // Checks the request's signature with the public key inside it, which shows that the
        // token's private key signed it.
        auto verified = kktest::run({"openssl", "req", "-verify", "-noout", "-in", (dir / "req.pem").string()});
        EXPECT_EQ(verified.exit_code, 0) << verified.output;
        const auto& pki = kktest::Pki::shared();
        // The fixed serial lets a test recognise the certificate later: 0x5EED01 comes back as
        // "5EED01".
        kktest::run_ok({"openssl", "x509", "-req", "-in", (dir / "req.pem").string(), "-CA", pki.pem("subca").string(),
                        "-CAkey", pki.key("subca").string(), "-set_serial", "0x5EED01", "-days", "30", "-out",
                        (dir / "issued.pem").string()});
        return kktest::read_file(dir / "issued.pem");
    }

    // The order matters: fifo is built from dir, and since members are destroyed in reverse, the
    // bridge goes before the token and the folder it works with.
    kktest::TempDir dir;
    fs::path fifo = dir / "second";
    kktest::SoftToken soft{"kk-enroll"};
    RunningBridge bridge{{kPage}};
    std::ofstream pipe;
    // The request the pop-up showed last, as parsed by start().
    json info;
    std::size_t asked = 0;
};

std::string command_nine(const std::string& sn, const std::string& certificate) {
    return json{{"Command", 9}, {"sn", sn}, {"certificate", certificate}}.dump();
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST_F(Enrollment, IssuedCertificateIsWrittenBesideItsKey) {
    // Command comes as a string here, and the blank "cn" must be passed over for "CN", whose outer
    // blanks are trimmed.
    auto page = start(R"({"Command":"8","Data":{"cn":" ","CN":"  Bat Dorj "}})");
    EXPECT_EQ(info["req_type"], "create_cert");
    EXPECT_EQ(info["data_preview"], "Bat Dorj");
    auto reply = eight_reply(*page);
    ASSERT_EQ(reply["Status"], "Ok") << reply.dump();
    EXPECT_EQ(reply["Command"], 81);
    const std::string sn = reply["SN"];
    // 40 hex digits are 20 bytes, the ID under which the token lists the key pair.
    ASSERT_EQ(sn.size(), 40u);
    // The flow spans both commands, so the flag stays set while the page fetches its certificate.
    EXPECT_TRUE(bridge.state().busy());

    // PEM armour with CR LF line ends, the SN in upper case with blanks.
    std::string pem = issue(reply);
    std::string crlf;
    // Turns each "\n" into "\r\n" and copies the other characters as they are.
    for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(finish(*page, command_nine(" " + upper(sn) + " ", util::base64_encode(util::as_bytes(crlf)))),
              R"({"Command":91,"Status":"Ok"})");

    auto listed = objects();
    EXPECT_EQ(count(listed, "ID:         " + sn), 3u) << listed;  // private key, public key, certificate
    EXPECT_THAT(listed, HasSubstr("Certificate Object"));
    // Decoded from the PEM with plain line ends, so the expected event does not depend on how the
    // CR LF form was read.
    auto der = ws_server::decode_certificate(util::base64_encode(util::as_bytes(pem)));
    ASSERT_TRUE(der);
    auto expected = pkcs11::cert_info_from_der(soft.token.slot_id, *der, *util::hex_decode(sn));
    ASSERT_TRUE(expected);
    EXPECT_EQ(expected->serial_number, "5EED01");
    EXPECT_EQ(bridge.ui->wait_events("certs-changed"), std::vector<std::string>{pkcs11::to_json(*expected).dump()});
    EXPECT_EQ(json::parse(bridge.ui->wait_events("ws-result")[0])["ok"], true);
    EXPECT_FALSE(bridge.state().busy());
}

TEST_F(Enrollment, FailedOrAbandonedSecondStepLeavesNoKeys) {
    // A well-formed certificate that belongs to a different key than the one just made on the
    // token.
    const std::string other_key = kktest::read_file(kktest::Pki::shared().pem("user"));
    struct Case {
        std::string name;
        std::function<std::string(const std::string& sn)> second;  // empty: leave
        std::string reply_part;
    } cases[] = {
        {"abandoned", [](const std::string&) { return std::string(); }, ""},
        {"other key", [&](const std::string& sn) { return command_nine(sn, util::base64_encode(util::as_bytes(other_key))); },
         R"("Command":91,"Message":"Алдаа гарлаа: )"},
        {"garbage", [](const std::string& sn) { return command_nine(sn, "Z2FyYmFnZQ=="); }, R"("Command":91)"},
        {"missing certificate", [](const std::string& sn) { return json{{"Command", 9}, {"sn", sn}}.dump(); },
         R"({"Command":91,"Message":"Серверээс гэрчилгээ ирсэнгүй.","Status":"Error"})"},
        {"sn mismatch", [](const std::string&) { return command_nine(std::string(40, '0'), "AQID"); },
         R"({"Command":91,"Message":"SN дугаар таарахгүй байна.","Status":"Error"})"},
    };
    // Bridge and token are shared by the cases, so results are counted across them and keys left
    // by one case would show up in the next.
    std::size_t results = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = start();
        auto reply = eight_reply(*page);
        ASSERT_EQ(reply["Status"], "Ok") << reply.dump();
        const std::string sn = reply["SN"];
        // Private and public key are there before the second step, so the zero count below proves
        // a removal.
        EXPECT_EQ(count(objects(), "ID:         " + sn), 2u);
        auto answer = finish(*page, c.second(sn));
        if (!c.reply_part.empty()) {
            EXPECT_THAT(answer, HasSubstr(c.reply_part));
        }
        // The ws-result comes after the clean-up.
        auto ended = bridge.ui->wait_events("ws-result", ++results);
        ASSERT_EQ(ended.size(), results);
        EXPECT_EQ(json::parse(ended.back())["ok"], false);
        auto listed = objects();
        // pkcs11-tool heads each entry with its kind and "Object;", so zero hits mean an empty
        // token, whatever the IDs.
        EXPECT_EQ(count(listed, "Object;"), 0u) << listed;
        EXPECT_FALSE(bridge.state().busy());
    }
    EXPECT_TRUE(bridge.ui->events("certs-changed").empty());
}

TEST_F(Enrollment, CommandNineWithoutSessionTouchesNoOtherRequest) {
    // Another page's request waits in the pop-up.
    kktest::ChildProcess other({"/usr/bin/python3", KK_WS_CLIENT, bridge.url(), kPage,
                                json{{"type", ws_server::kSimpleTypeId}, {"data", "x"}}.dump()},
                               {}, dir / "other.txt");
    // Waiting here makes sure the first page holds the flag before Command 9 arrives.
    auto shown = bridge.ui->wait_events("ws-request");
    ASSERT_EQ(shown.size(), 1u);
    // The answer must name the missing Command 8 and not say busy, although another request holds
    // the flag.
    auto out = kktest::run({"/usr/bin/python3", KK_WS_CLIENT, bridge.url(), kPage, command_nine("00", "AQID")}).output;
    EXPECT_EQ(out, "RECV {\"Command\":91,\"Message\":\"Гэрчилгээ үүсгэх хүсэлт эхлээгүй байна (Command 8).\","
                   "\"Status\":\"Error\"}\nCLOSED 1005\n");
    EXPECT_TRUE(bridge.state().busy());
    EXPECT_TRUE(bridge.ui->events("ws-result").empty());
    // The waiting request can still be decided by its id, so the stray command neither ended nor
    // replaced it.
    EXPECT_TRUE(bridge.state().decide(json::parse(shown[0])["id"].get<std::string>(), ws_server::Reject{}));
    EXPECT_EQ(other.wait(), 0);
    EXPECT_THAT(other.output(), HasSubstr("user_cancelled"));
}

// Blank or non-string values are skipped, a plain string is taken as the name itself, and
// "fullname" wins over "subject". When nothing usable is left, as with an array or the number 5,
// the default name is used.
TEST(EnrollTexts, CommonNameRepliesAndMessages) {
    struct Case {
        std::string data;  // empty: absent
        std::string name;
    } names[] = {
        {R"({"CN":"  Bat Dorj "})", "Bat Dorj"},     {R"({"cn":"","name":"Saraa"})", "Saraa"},
        {R"({"subject":5})", "KavrelKeyClient"},     {"", "KavrelKeyClient"},
        {R"("  Tuul  ")", "Tuul"},                   {R"("   ")", "KavrelKeyClient"},
        {R"(["Bat"])", "KavrelKeyClient"},           {R"({"fullname":"Bold","subject":"Other"})", "Bold"},
    };
    for (const auto& c : names) {
        if (c.data.empty()) {
            EXPECT_EQ(ws_server::extract_common_name(nullptr), c.name);
        } else {
            auto value = json::parse(c.data);
            EXPECT_EQ(ws_server::extract_common_name(&value), c.name) << c.data;
        }
    }
    // Without a message the key is left out, not sent as null. The keys come out in alphabetical
    // order because the JSON object sorts them.
    EXPECT_EQ(ws_server::enroll_resp(81, "Ok", std::nullopt, {{"CRSRequest", "R"}, {"SN", "ab"}}),
              R"({"CRSRequest":"R","Command":81,"SN":"ab","Status":"Ok"})");
    EXPECT_EQ(ws_server::enroll_resp(81, "Cancel", "Cancel"), R"({"Command":81,"Message":"Cancel","Status":"Cancel"})");
    EXPECT_EQ(ws_server::enroll_err(91, "wrong_pin"), R"({"Command":91,"Message":"PIN код буруу байна.","Status":"Error"})");
    // A code without its own text is appended to a general error message, unlike "wrong_pin"
    // above.
    EXPECT_EQ(ws_server::enroll_err(81, "LibraryNotFound"),
              R"({"Command":81,"Message":"Алдаа гарлаа: LibraryNotFound","Status":"Error"})");
    EXPECT_EQ(ws_server::enroll_err(81, "Busy"), R"({"Command":81,"Message":"Алдаа гарлаа: Busy","Status":"Error"})");
}

}  // namespace
