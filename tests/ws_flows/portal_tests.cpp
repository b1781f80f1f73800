// The portal commands through the running bridge: a python3-websockets page,
// the approval answered through the decision interface, and a SoftHSM token
// holding the test PKI's user key.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge_support.hpp"
#include "child_process.hpp"
#include "commands/approval.hpp"
#include "driver_peers.hpp"
#include "mcrypt_oracle.hpp"
#include "pdf_fixtures.hpp"
#include "portal_double.hpp"
#include "soft_token.hpp"
#include "test_support.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "ws_flows/portal.hpp"
#include "ws_flows/tender_files.hpp"

namespace {

using kktest::form_parts;
using kktest::header;
using kktest::PortalServer;
using namespace std::chrono_literals;
using kktest::RunningBridge;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

// One constant feeds both sides: the list of pages RunningBridge is built with and the origin
// argument each python client gets. Changing it in only one place would have the bridge and the
// clients disagree about the page.
const std::string kPage = "https://portal.example.mn";
const std::string kClient = KK_WS_CLIENT;
// Compared whole, not as a prefix, in FailuresEndWithTheirTexts, so a change of wording in the
// command has to be repeated here byte for byte.
const std::string kSerialMismatch =
    "Таны сонгосон гэрчилгээ нь тендерт бүртгэлтэй гэрчилгээтэй таарахгүй байна. Зөв гэрчилгээгээ "
    "сонгож дахин оролдоно уу!";

// The bridge as shipped, except that the certificate check passes (the test
// PKI has no revocation service).
ws_server::Handlers portal_handlers() {
    // Starting from the default table keeps the remaining handlers as they are; only the one entry
    // below is replaced.
    auto handlers = ws_server::default_handlers();
    // The lambda is itself a coroutine and has no captures. That matters, because a coroutine
    // lambda's captures live in the closure object and not in the coroutine frame. A default-built
    // Status is what counts as a passed check here.
    handlers.check_certificate = [](ws_server::Bridge&, const pkcs11::CertInfo&)
        -> boost::asio::awaitable<util::Status> { co_return util::Status{}; };
    return handlers;
}

// The common setup: a token with the user's key, a bridge the python pages connect to, and a
// folder for what each page printed. The usual path is start(), which launches a page and waits
// until its request shows up, then decide() with an approval, then waiting for the page to exit
// and reading its output. Members are destroyed in reverse order, so the bridge goes away before
// the token it signs with.
struct Portal {
    kktest::SoftToken soft;
    RunningBridge bridge;
    kktest::TempDir out_dir;

    // Without a CA file the bridge keeps its default trust settings, which is enough for tests
    // that make no https request. Tests with a PortalServer pass its certificate. The long default
    // limit keeps a decision from timing out in a slow run; the time-out test passes 2s instead.
    explicit Portal(std::optional<fs::path> portal_ca = std::nullopt,
                    std::chrono::steady_clock::duration decision_limit = std::chrono::seconds(600))
        : bridge({kPage}, options_with(portal_ca, decision_limit), portal_handlers()) {
        // Runs once the bridge is already up, and has to be done before approval() is called,
        // since that reads the user certificate back from the token.
        soft.import_user();
    }

    // Static because the constructor calls it in the initializer list, before the bridge exists;
    // it may depend on its arguments only.
    static ws_server::BridgeOptions options_with(const std::optional<fs::path>& portal_ca,
                                                 std::chrono::steady_clock::duration decision_limit) {
        ws_server::BridgeOptions options;
        if (portal_ca) options.portal.http.ca_file = *portal_ca;
        options.decision_limit = decision_limit;
        return options;
    }

    // Builds the user's "yes" with the token, its certificate and a PIN. The file list and the
    // manual stamp flag keep their defaults, so tests that need them set them on the returned
    // copy. Passing another PIN is how the refused logins are provoked.
    ws_server::Approve approval(std::string pin = kktest::SoftHsm::kUserPin) const {
        ws_server::Approve a;
        a.token = soft.token;
        a.cert = soft.user_cert();
        a.pin = util::SecureString(pin);
        return a;
    }

    // Sends `request`, approves it with `approve` and gives the page's reply.
    std::string exchange(const std::string& request, const ws_server::Approve& approve) {
        // Only the final message counts here. Tests that care about messages sent before the
        // reply, such as "begin" and "finish", call page_output() instead.
        return last_line(page_output(request, approve));
    }
    // Everything the page received.
    std::string page_output(const std::string& request, const ws_server::Approve& approve) {
        // The order is fixed: start() returns once the bridge has announced the request, so
        // decide() has an id that is really waiting, and the output is read after the process has
        // exited, when it is complete. The checks are EXPECT and not ASSERT because ASSERT needs a
        // function returning void.
        auto page = start(request);
        EXPECT_TRUE(bridge.state().decide(page.id, approve));
        EXPECT_EQ(page.process->wait(), 0);
        return page.process->output();
    }
    // A page that has sent `request`, and the id its approval waits under.
    struct Page {
        // Held by pointer so that a Page can be returned from start() and assigned over an empty
        // one, as the placement tests do.
        std::unique_ptr<kktest::ChildProcess> process;
        std::string id;
    };
    Page start(const std::string& request) {
        // Counted before the page is launched, so the new request's event is the one at index n.
        // With two earlier requests, n is 2: the call below waits for three events and reads
        // at(2). This holds only while pages are started one after the other; two overlapping
        // calls could take the same n.
        const auto n = bridge.ui->events("ws-request").size();
        Page page;
        // The count also names the output file, so the pages of one test write to page0.txt,
        // page1.txt and so on instead of over each other.
        page.process = std::make_unique<kktest::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", kClient, bridge.url(), kPage, request},
            std::vector<std::string>{}, out_dir / ("page" + std::to_string(n) + ".txt"));
        // If the wait ends with too few events, at(n) throws and the test fails here, rather than
        // going on with an id that belongs to another request.
        page.id = json::parse(bridge.ui->wait_events("ws-request", n + 1).at(n))["id"].get<std::string>();
        return page;
    }
    // The reply: the last text the page received.
    static std::string last_line(const std::string& out) {
        // Output of "RECV {\"x\":1}\nRECV {\"y\":2}\n" gives {"y":2}. With no received line the
        // whole output comes back, so a failing comparison shows what the client printed. If the
        // last line has no newline, find() gives npos and substr() clamps the huge length to the
        // end of the text.
        const std::string recv = "RECV ";
        auto start = out.rfind(recv);
        if (start == std::string::npos) return out;
        start += recv.size();
        return out.substr(start, out.find('\n', start) - start);
    }
};

// True when the signature is a SHA-256 one over `data` by the key in the certificate. Empty data
// is allowed, which the login test relies on. A certificate that can't be parsed counts as not
// verified.
bool verifies(const util::Bytes& cert_der, const std::string& data, const util::Bytes& signature) {
    // d2i_X509 moves the pointer it is given past what it parsed, so it gets this copy.
    const unsigned char* p = cert_der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
    if (!cert) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Both calls must return exactly 1: OpenSSL reports a bad signature as 0 and other errors
    // possibly as negative values, which would pass as true in a plain boolean test. The key from
    // X509_get0_pubkey stays owned by the certificate, so the certificate is freed only after the
    // verification.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    X509_free(cert);
    return ok;
}

TEST(PortalCommands, RegisterEchoesTheRequestWithTheIdentityInKeyOrder) {
    Portal p;
    // The members are sent out of order on purpose, and so are those of the object nested inside
    // "zeta". The array keeps its order while the object in it comes back as {"a":1,"b":2}.
    const std::string reply =
        p.exchange("{\"Command\":1,\"RegID\":\"R1\",\"OrgRegID\":\"O1\",\"zeta\":[1,{\"b\":2,\"a\":1}]}", p.approval());
    auto cert = p.soft.user_cert();
    // Compared as text, because comparing parsed JSON would ignore the order of the keys, which is
    // what this test is about.
    EXPECT_EQ(reply, "{\"Certificate\":\"" + util::base64_encode(cert.raw_der) +
                         "\",\"CertificateSerialNumber\":\"" + cert.serial_number +
                         "\",\"Command\":1,\"Description\":\"\",\"OrgRegID\":\"O1\",\"RegID\":\"R1\","
                         "\"Status\":\"Success\",\"TokenSerialNumber\":\"" + p.soft.token.serial +
                         "\",\"zeta\":[1,{\"a\":1,\"b\":2}]}");
    // The pop-up is told the outcome separately from the page, so both channels are checked.
    EXPECT_THAT(p.bridge.ui->wait_events("ws-result").at(0), HasSubstr("\"ok\":true"));
}

TEST(PortalCommands, RegisterWithAWrongPinAnswersTheTokenText) {
    Portal p;
    const std::string reply = p.exchange("{\"Command\":1,\"RegID\":\"R1\"}", p.approval("999999"));
    // The whole text is compared, which also shows that a failed registration carries none of the
    // identity members: no certificate, no certificate serial and no token serial.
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
    // One bridge and one token serve the three cases and the refused PIN after them, so the test
    // also covers several logins in a row.
    Portal p;
    auto cert = p.soft.user_cert();
    for (const auto& c : cases) {
        const std::string reply = p.exchange("{\"Command\":2,\"RegID\":\"R1\"" + c.season_member + "}", p.approval());
        auto parsed = json::parse(reply);
        // A successful login differs from a successful registration here: it has neither a Status
        // nor a Description.
        EXPECT_FALSE(parsed.contains("Status")) << reply;
        EXPECT_FALSE(parsed.contains("Description")) << reply;
        EXPECT_EQ(parsed["Certificate"], util::base64_encode(cert.raw_der));
        EXPECT_EQ(parsed["CertificateSerialNumber"], cert.serial_number);
        EXPECT_EQ(parsed["TokenSerialNumber"], p.soft.token.serial);
        EXPECT_EQ(parsed["RegID"], "R1");
        auto signature = util::base64_decode(parsed["SeasonCT"].get<std::string>());
        // An ASSERT, because the next line dereferences the decoded value.
        ASSERT_TRUE(signature) << reply;
        EXPECT_TRUE(verifies(cert.raw_der, c.signed_data, *signature)) << c.season_member;
    }
    // A refused PIN signs nothing and answers the token's text.
    EXPECT_THAT(p.exchange("{\"Command\":2,\"SeasonId\":\"S\"}", p.approval("000000")),
                HasSubstr("\"Description\":\"wrong_pin\",\"SeasonId\":\"S\",\"Status\":\"Error\"}"));
}

// The login's signature is checked against the certificate before it goes
// out: a token whose key is not the certificate's fails the login.
TEST(PortalCommands, LoginWhoseSignatureDoesNotMatchTheCertificateFails) {
    // The fake driver stands in for a token whose signing key can be swapped, which lets the
    // certificate stay the same while the key behind it changes.
    const auto& pki = kktest::Pki::shared();
    kktest::TempDir dir;
    kktest::FakeDriver driver(dir / "libfake.so");
    ws_server::Approve approval;
    approval.token = {.label = "Fake token 0", .serial = "FAKE0000", .driver_path = driver.path().string()};
    // An empty string from create_object means success. The key gets CKA_ID 0x01, the same id
    // given to the certificate below; equal ids are how PKCS#11 objects of one key pair are
    // matched. Without the key object the login could fail for want of a key and not because of
    // the mismatch under test.
    ASSERT_EQ(kktest::create_object(approval.token, {pkcs11::Attr::ulong(CKA_CLASS, CKO_PRIVATE_KEY),
                                                     pkcs11::Attr::bytes(CKA_ID, util::Bytes{0x01})}),
              "");
    // Taken from the PKI's DER bytes and not read from the token, so the approval names the "user"
    // certificate in both cases.
    auto cert = pkcs11::cert_info_from_der(0, pki.der_bytes("user"), util::Bytes{0x01});
    ASSERT_TRUE(cert) << cert.error();
    approval.cert = *cert;
    approval.pin = util::SecureString("1234");
    Portal p;
    // The "user" key is the control: it shows that this setup can log in at all, so the failure
    // with "subca" comes from the key that doesn't belong to the certificate.
    struct Case {
        std::string key;
        bool signed_in;
    } cases[] = {{"user", true}, {"subca", false}};
    for (const auto& c : cases) {
        // Switches the key the driver signs with for the next request; the approval and the bridge
        // stay the same.
        driver.set("sign_key", pki.key(c.key).string());
        const std::string reply = p.exchange(R"({"Command":2,"SeasonId":"S"})", approval);
        auto parsed = json::parse(reply);
        EXPECT_EQ(parsed.contains("SeasonCT"), c.signed_in) << c.key << ": " << reply;
        // value() gives "" for an absent member, so the successful login is expected to have no
        // Status and the failed one to say "Error".
        EXPECT_EQ(parsed.value("Status", ""), c.signed_in ? "" : "Error") << c.key << ": " << reply;
    }
}

// Addresses that are not https and a one-time code that would end its
// header are refused before the user is asked anything: no pop-up, no
// request to any address (the https ones point at a listener that must see
// no connection), and the page gets its request back with the reason.
// Addresses are read trimmed; an entry whose address is empty, blank or no
// text is no reason to refuse the batch (it fails on its own, below).
TEST(PortalCommands, UnsafeAddressesAndCodesAreRefusedBeforeThePopup) {
    std::uint16_t port = 0;
    // Made non-blocking right after, because accept() at the end of the test would otherwise hang
    // in the good case, where nobody has connected. The port is read from the variable passed in
    // here.
    const int listener = kktest::listen_loopback(port);
    ::fcntl(listener, F_SETFL, O_NONBLOCK);
    const std::string ok = "https://127.0.0.1:" + std::to_string(port);
    const std::string http = "http://127.0.0.1:" + std::to_string(port);
    // An entry with nothing wrong in it. It is put next to the faulty ones so that a refusal can
    // come only from the fault each case is about.
    const std::string entry = "{\"SignFileName\":\"" + ok + "/a.pdf\",\"SignedFileName\":\"" + ok + "/up\"}";
    // `description` is the exact text expected. Its first words tell which address was refused:
    // "pubkey download" and "upload" for Command 3, "download" and "upload" for the entries of
    // Command 4. An absent PublicKeyPath gets the same text as one with the wrong scheme, and
    // PDFFiles must be an array with something in it.
    struct Case {
        std::string request;
        std::string description;
    } cases[] = {
        {"{\"Command\":3,\"PublicKeyPath\":\"" + ok + "/key\",\"UploadPath\":\"" + http + "/up\"}",
         "upload: http: only https addresses are allowed"},
        {"{\"Command\":3,\"PublicKeyPath\":\"file:///etc/passwd\",\"UploadPath\":\"" + ok + "/up\"}",
         "pubkey download: http: only https addresses are allowed"},
        {"{\"Command\":3,\"UploadPath\":\"" + ok + "/up\"}",
         "pubkey download: http: only https addresses are allowed"},
        {"{\"Command\":4,\"OTP\":\"1234\",\"PDFFiles\":[]}", "no PDFFiles in request"},
        {"{\"Command\":4,\"PDFFiles\":{\"SignFileName\":\"" + ok + "/a.pdf\"}}", "no PDFFiles in request"},
        {"{\"Command\":4,\"OTP\":\"12\\n34\",\"PDFFiles\":[" + entry + "]}", "invalid OTP: control character"},
        {"{\"Command\":4,\"OTP\":\"12\\u007f\",\"PDFFiles\":[" + entry + "]}", "invalid OTP: control character"},
        {"{\"Command\":4,\"OTP\":\"1234\",\"PDFFiles\":[" + entry + ",{\"SignFileName\":\"" + ok +
             "/b.pdf\",\"SignedFileName\":\"FILE:///etc/passwd\"}]}",
         "upload: http: only https addresses are allowed"},
        {"{\"Command\":4,\"PDFFiles\":[null,{\"SignFileName\":\"" + http + "/a.pdf\"}]}",
         "download: http: only https addresses are allowed"},
        // Blank and empty entries before it change nothing; trimmed, it is still http.
        {"{\"Command\":4,\"PDFFiles\":[{\"SignFileName\":\" \",\"SignedFileName\":5}," + entry +
             ",{\"SignFileName\":\"\\t " + http + "/c.pdf \",\"SignedFileName\":\"" + ok + "/up\"}]}",
         "download: http: only https addresses are allowed"},
    };
    Portal p;
    for (const auto& c : cases) {
        // Run directly and not through Portal::start(), which waits for a "ws-request" event; here
        // that event must not come.
        const std::string out = kktest::run({"/usr/bin/python3", kClient, p.bridge.url(), kPage, c.request}).output;
        auto reply = json::parse(Portal::last_line(out));
        EXPECT_EQ(reply["Status"], "Error") << c.request;
        EXPECT_EQ(reply["Description"], c.description) << c.request;
        // With the two added members taken out, what is left has to equal the request, including
        // the faulty addresses as they were written.
        reply.erase("Status");
        reply.erase("Description");
        EXPECT_EQ(reply, json::parse(c.request)) << "the rest is the request as sent";
    }
    // Checked after the last page has exited, so one look covers all the cases: nothing shown,
    // nothing announced and no request left holding the bridge.
    EXPECT_EQ(p.bridge.ui->popups(), 0);
    EXPECT_TRUE(p.bridge.ui->events("ws-request").empty());
    EXPECT_TRUE(p.bridge.ui->events("ws-result").empty());
    EXPECT_FALSE(p.bridge.state().busy());
    // The kernel completes a loopback connection and queues it even if nobody accepts, so one call
    // at the end would find a connection made in any of the cases. EAGAIN tells an empty queue
    // from a listener that failed for another reason.
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    ::close(listener);
}

// Command 4 with a blank entry, an entry whose address is no text and a good
// one written with blanks around its addresses: the good one is downloaded,
// signed and uploaded; each of the others fails with its own text.
TEST(BulkSign, BlankEntriesFailAloneAndTheGoodOneIsSignedAndUploaded) {
    kktest::TempDir home;
    PortalServer server(home / "portal");
    // What the portal answers to an upload: status 200 with an empty body, which Command 4 takes
    // as accepted. Command 3 is stricter and wants a body of 1.
    server.reply("status 200\n");
    server.serve("good.pdf", pdftest::document(1));
    Portal p(server.cert());
    // Three entries: a blank download address, a good download address with the number 7 as upload
    // address, and a good pair with blanks, a tab and a newline around it. The doubled backslashes
    // leave JSON escapes in the request, so the parsed strings contain the real control
    // characters.
    const std::string request = "{\"Command\":4,\"PDFFiles\":[{\"SignFileName\":\"  \",\"SignedFileName\":\"" +
                                server.url() + "up\"},{\"SignFileName\":\"" + server.url() +
                                "files/good.pdf\",\"SignedFileName\":7},{\"SignFileName\":\" " + server.url() +
                                "files/good.pdf\\n\",\"SignedFileName\":\"\\t" + server.url() + "up \"}]}";
    auto reply = json::parse(p.exchange(request, p.approval()));
    // One failed entry is enough for the command to end in "Error", even though another document
    // was signed and uploaded.
    EXPECT_EQ(reply["Status"], "Error");
    // The same text appears twice, once per bad entry, joined by "; ".
    EXPECT_EQ(reply["Description"], "missing SignFileName/SignedFileName; missing SignFileName/SignedFileName");

    // One download and one upload. The second entry has a download address that works, yet it
    // isn't fetched, because there is no address to send the result to. ASSERT guards the indexed
    // reads below.
    ASSERT_EQ(server.request_count(), 2);
    EXPECT_EQ(server.request(0)["path"], "/files/good.pdf");
    EXPECT_EQ(server.request(1)["path"], "/up");
    auto parts = form_parts(server.request(1), server.body(1));
    ASSERT_EQ(parts.size(), 1u);
    // The upload's file name comes from the download address: good.pdf becomes good[signed].pdf,
    // with the trailing newline trimmed away first.
    EXPECT_EQ(parts[0].file_name, "good[signed].pdf");
    kktest::write_file(home / "uploaded.pdf", parts[0].content);
    EXPECT_EQ(pdftest::pdfsig(home / "uploaded.pdf").valid, 1);

    // Each event is boiled down to "index:phase". The index is the entry's place in the request
    // and isn't renumbered when earlier entries fail, so the good document stays number 2.
    std::vector<std::string> steps;
    for (const auto& e : p.bridge.ui->events("ws-upload-progress")) {
        auto event = json::parse(e);
        steps.push_back(std::to_string(event["index"].get<int>()) + ":" + event["phase"].get<std::string>());
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"0:error", "1:error", "2:download", "2:downloaded", "2:sign",
                                               "2:upload", "2:done"}));
    // Downloaded and signed documents pass through the temp folder; nothing of them may be left
    // once the command has answered.
    EXPECT_TRUE(fs::is_empty(*util::temp::dir()));
}

// Command 3 end to end: the page hears "begin" and "finish" before the reply,
// the front-end follows each file, the Desktop keeps signed copies that
// verify, and each upload opens to exactly the saved copy.
TEST(TenderUpload, SignsKeepsEncryptsAndUploadsEachFile) {
    // HOME is pointed here so that the signed copies, which go to Desktop/tender below it, land in
    // the test's own folder and not on the real desktop.
    kktest::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    PortalServer server(home / "portal");
    // For a tender upload the body decides as well as the status: "1" means accepted, and the line
    // end after it is tolerated. FailuresEndWithTheirTexts shows that "OK" with status 200 is a
    // rejection.
    server.reply("status 200\n1\r\n");
    server.serve("recipient.pem", kktest::read_file(kktest::Pki::shared().pem("user")));
    kktest::TempDir docs;
    // Two different documents share the name bid.pdf, which forces the saved copies to avoid a
    // name clash.
    fs::create_directories(docs / "other");
    kktest::write_file(docs / "bid.pdf", pdftest::document(1));
    kktest::write_file(docs / "other" / "bid.pdf", pdftest::document(2));
    kktest::write_file(docs / "notes.txt", "price list\n");
    // The order matters: index 0, 1 and 2 here are the same index in the `names`, `copies` and
    // `enc_names` arrays below.
    const std::vector<std::string> files{(docs / "bid.pdf").string(), (docs / "notes.txt").string(),
                                         (docs / "other" / "bid.pdf").string()};
    const auto before = kktest::read_file(files[0]);

    Portal p(server.cert());
    auto approval = p.approval();
    // The files come with the user's approval; the page's request has no say in which ones are
    // read.
    approval.files = files;
    // page_output() and not exchange(), because the two progress messages sent before the reply
    // are checked too.
    const std::string out = p.page_output("{\"Command\":3,\"PublicKeyPath\":\"" + server.url() +
                                              "files/recipient.pem\",\"UploadPath\":\"" + server.url() +
                                              "upload\",\"TypeId\":\"T7\",\"Id\":\"S-1\",\"RegID\":\"R\"}",
                                          approval);
    // Positions in the raw output show the order of arrival. The patterns depend on keys being
    // written in sorted order, which puts "encryptedname" first in an object, "id" right before
    // "status", and "Command" first in the reply.
    const auto begin = out.find("RECV {\"fileobjectlist\":[{\"encryptedname\":\"bid.pdf.enc\"");
    const auto finish = out.find("\"id\":\"S-1\",\"status\":\"finish\"}");
    const auto reply = out.find("RECV {\"Command\":3,\"Description\":\"\",\"Id\":\"S-1\"");
    // These have to stop the test: npos is the largest value, so a missing message could make the
    // comparisons below pass or mislead.
    ASSERT_NE(begin, std::string::npos) << out;
    ASSERT_NE(finish, std::string::npos) << out;
    ASSERT_NE(reply, std::string::npos) << out;
    EXPECT_LT(begin, finish);
    EXPECT_LT(finish, reply);
    EXPECT_THAT(out, HasSubstr("\"Status\":\"Success\""));

    // Four steps per file, in order, each naming its file and the request.
    const std::string id = json::parse(p.bridge.ui->events("ws-request").at(0))["id"];
    auto events = p.bridge.ui->events("ws-upload-progress");
    // Three files with four phases each. The size is asserted because the loop below uses it to
    // index arrays of three and four elements.
    ASSERT_EQ(events.size(), 12u);
    const char* phases[] = {"sign", "encrypt", "upload", "done"};
    const int percents[] = {15, 45, 70, 100};
    const char* names[] = {"bid.pdf", "notes.txt", "bid.pdf"};
    // Division picks the file and the remainder picks the phase. Event 6 is file 1, notes.txt, in
    // phase 2, "upload", at 70 percent. The percentage belongs to a file, so it drops back to 15
    // when the next one begins, and a file is finished before the next is started.
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto e = json::parse(events[i]);
        EXPECT_EQ(e["id"], id);
        EXPECT_EQ(e["index"], i / 4);
        EXPECT_EQ(e["name"], names[i / 4]);
        EXPECT_EQ(e["phase"], phases[i % 4]);
        EXPECT_EQ(e["percent"], percents[i % 4]);
        EXPECT_EQ(e["total"], 3);
    }

    const fs::path saved = home / "Desktop" / "tender" / ws_server::today_folder();
    EXPECT_EQ(p.bridge.ui->events("ws-saved-dir").at(0),
              "{\"id\":\"" + id + "\",\"path\":\"" + saved.string() + "\"}");
    // PDFs are signed inside the document and saved with "_signed" before the extension; the text
    // file gets a detached signature in a .p7s beside its name. The second bid.pdf becomes
    // bid_signed_2.pdf so that it doesn't overwrite the first.
    const fs::path copies[] = {saved / "bid_signed.pdf", saved / "notes.txt.p7s", saved / "bid_signed_2.pdf"};
    EXPECT_EQ(pdftest::pdfsig(copies[0]).valid, 1);
    EXPECT_EQ(pdftest::pdfsig(copies[2]).valid, 1);
    // The .p7s doesn't contain the text, so the original is passed with -content. -binary keeps
    // openssl from converting line ends, which would change the signed bytes, and -purpose any
    // accepts the certificate whatever usage it was issued for.
    EXPECT_EQ(kktest::run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", copies[1].string(),
                           "-content", files[1], "-CAfile", kktest::Pki::shared().pem("chain").string(), "-purpose",
                           "any", "-out", "/dev/null"})
                  .exit_code,
              0);
    // The user's files stay as they were, with nothing written beside them.
    EXPECT_EQ(kktest::read_file(files[0]), before);
    // Counts the top level only: bid.pdf, notes.txt and the folder "other".
    EXPECT_EQ(std::distance(fs::directory_iterator(docs.path()), fs::directory_iterator()), 3);

    // The certificate fetch, then one upload per file.
    ASSERT_EQ(server.request_count(), 4);
    EXPECT_EQ(server.request(0)["method"], "GET");
    // Upload names are built from the user's file names, not from the saved copies, so both PDFs
    // go out as bid.pdf.enc. The text file keeps the .p7s in its name because what gets encrypted
    // is the signature file.
    const char* enc_names[] = {"bid.pdf.enc", "notes.txt.p7s.enc", "bid.pdf.enc"};
    std::vector<std::string> uploaded_names;
    for (int i = 0; i < 3; ++i) {
        // Shifted by one, since request 0 was the fetch of the recipient's certificate.
        auto request = server.request(i + 1);
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(request["path"], "/upload");
        // The request had no OTP, and header() gives an empty string for a header that wasn't
        // sent.
        EXPECT_EQ(header(request, "OTP"), "");
        auto parts = form_parts(request, server.body(i + 1));
        ASSERT_EQ(parts.size(), 4u);
        // The form's fields have fixed names and a fixed order: the request's Id and TypeId, the
        // button's value, then the file as the last part.
        EXPECT_EQ(parts[0].name + "=" + parts[0].content, "id=S-1");
        EXPECT_EQ(parts[1].name + "=" + parts[1].content, "typeId=T7");
        EXPECT_EQ(parts[2].name + "=" + parts[2].content, "btn-submit-photo=Upload");
        EXPECT_EQ(parts[3].name, "uplTheFile");
        EXPECT_EQ(parts[3].file_name, enc_names[i]);
        uploaded_names.push_back(parts[3].file_name);
        // Works because recipient.pem is the test PKI's user certificate, so the envelope was made
        // for a key the test holds. Comparing with the saved copy shows that both come from one
        // signing, not from two.
        EXPECT_EQ(kktest::open_envelope(util::Bytes(parts[3].content.begin(), parts[3].content.end())),
                  kktest::read_bytes(copies[i]));
    }
    // The page's "begin" and "finish" lists name each envelope as it was uploaded.
    int lists = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("RECV {\"fileobjectlist\"")) continue;
        ++lists;
        std::vector<std::string> listed;
        // Drops the five characters of "RECV " to leave the JSON.
        const json message = json::parse(line.substr(5));
        for (const auto& object : message["fileobjectlist"]) listed.push_back(object["encryptedname"]);
        // Order counts as well as content: the vectors are compared element by element, with the
        // duplicate bid.pdf.enc in first and third place.
        EXPECT_EQ(listed, uploaded_names) << line;
    }
    // Makes sure the loop really saw both messages; without it, an output with no lists would
    // pass.
    EXPECT_EQ(lists, 2);
}

// Each way Command 3 can end early, with its text.
TEST(TenderUpload, FailuresEndWithTheirTexts) {
    kktest::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    PortalServer server(home / "portal");
    server.serve("recipient.pem", kktest::read_file(kktest::Pki::shared().pem("user")));
    // The same certificate with CRLF line ends. Its case below expects an upload error, which can
    // only be reached once the certificate has been fetched and parsed, so it proves that such
    // line ends are accepted.
    server.serve("recipient.crlf", [] {
        std::string pem = kktest::read_file(kktest::Pki::shared().pem("user")), crlf;
        for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return crlf;
    }());
    server.serve("garbage", "not a certificate");
    kktest::TempDir docs;
    kktest::write_file(docs / "a.pdf", pdftest::document(1));
    // `description` is read in three ways further down: as a prefix in the ordinary cases, as a
    // mere length when it ends in NUL, and not at all when `serial` is set. `with_files` is false
    // only where the approval must come without files.
    struct Case {
        std::string key_path, reply, serial, description;
        bool with_files = true;
    } cases[] = {
        {"files/recipient.pem", "status 200\nOK", "", "upload rejected by server (body=OK)"},
        {"files/recipient.crlf", "status 500\nboom", "", "upload HTTP 500: boom"},
        // A long answer is quoted cut at a character: 300 two-byte letters, 512 bytes kept.
        {"files/recipient.pem", "status 502\n" + [] {
             // 300 letters of two bytes are 600 bytes, more than the 512 that are quoted. The
             // expected text is 17 bytes of "upload HTTP 502: " followed by 512 NULs, so it gives
             // the length 529 and also marks the case for the length check. The NULs are not
             // compared with the answer.
             std::string t;
             for (int i = 0; i < 300; ++i) t += "\xd3\xa9";
             return t;
         }(), "", "upload HTTP 502: " + std::string(512, '\0')},
        {"files/garbage", "status 200\n1", "", "parse cert: "},
        {"to-file", "status 200\n1", "", "pubkey download: http: "},
        {"files/recipient.pem", "status 200\n1", "", "no files selected", false},
        {"files/recipient.pem", "status 200\n1", "FFFF", ""},  // the serial text, checked below
    };
    Portal p(server.cert());
    for (const auto& c : cases) {
        // Set before the page is started, since the same bridge and portal are used for all the
        // cases and would otherwise still give the previous answer.
        server.reply(c.reply);
        auto approval = p.approval();
        if (c.with_files) approval.files = {(docs / "a.pdf").string()};
        // Left without its closing brace so that the serial number can be added; the brace is
        // appended in the call to exchange().
        std::string request = "{\"Command\":3,\"PublicKeyPath\":\"" + server.url() + c.key_path +
                              "\",\"UploadPath\":\"" + server.url() + "upload\"";
        if (!c.serial.empty()) request += ",\"CertificateSerialNumber\":\"" + c.serial + "\"";
        auto reply = json::parse(p.exchange(request + "}", approval));
        EXPECT_EQ(reply["Status"], "Error") << c.key_path;
        const std::string description = reply["Description"];
        if (c.description.ends_with('\0')) {
            // 512 bytes hold 256 whole letters, so the quote has the full length and must end in a
            // complete letter, not in half of one.
            EXPECT_EQ(description.size(), c.description.size()) << description;
            EXPECT_TRUE(description.ends_with("\xd3\xa9")) << description;
        } else if (c.serial.empty()) {
            // Only the start is compared, because after "parse cert: " or "http: " the reason
            // comes from further down and its wording isn't fixed here.
            EXPECT_TRUE(description.starts_with(c.description)) << description;
        } else {
            EXPECT_EQ(description, kSerialMismatch);
        }
    }
}

// A portal that stalls, never stops sending or redirects away from https
// ends the request with the client's text instead of holding the batch.
TEST(TenderUpload, StallsEndlessBodiesAndRedirectsEndTheFetch) {
    kktest::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    PortalServer server(home / "portal");
    kktest::TempDir docs;
    kktest::write_file(docs / "a.pdf", pdftest::document(1));
    // Built by hand because Portal has no way to set the HTTP limits.
    ws_server::BridgeOptions options;
    options.portal.http.ca_file = server.cert();
    // Set low to keep the test short: a transfer below this speed for one second is given up, so
    // the "slow" case doesn't have to wait for a production limit.
    options.portal.http.low_speed_bytes = 100;
    options.portal.http.low_speed_time = 1s;
    // 1 << 20 is 1048576, the number that appears in the expected text of the "endless" case; the
    // two have to change together.
    options.portal.http.max_body = 1 << 20;
    // Declared before the bridge, as in Portal, so that it outlives it.
    kktest::SoftToken soft;
    soft.import_user();
    RunningBridge bridge({kPage}, options, portal_handlers());
    // `reply` sets how the portal behaves and `path` which address is asked for. All three
    // failures are expected in the first step, the fetch of the recipient's certificate, hence the
    // common start of their texts.
    struct Case {
        std::string reply, path, description;
    } cases[] = {
        {"slow", "key", "pubkey download: http: Timeout"},
        {"endless", "key", "pubkey download: http: the answer is larger than 1048576 bytes"},
        {"status 200\n1", "to-http", "pubkey download: http: Unsupported protocol"},
    };
    kktest::TempDir out;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        server.reply(c.reply);
        kktest::ChildProcess page({"/usr/bin/python3", kClient, bridge.url(), kPage,
                                   "{\"Command\":3,\"PublicKeyPath\":\"" + server.url() + c.path +
                                       "\",\"UploadPath\":\"" + server.url() + "up\"}"},
                                  {}, out / ("page" + std::to_string(i)));
        // The events of earlier cases stay in the list, so case i waits for i + 1 of them and
        // reads the last: for the third case that is three events and at(2).
        auto id = json::parse(bridge.ui->wait_events("ws-request", i + 1).at(i))["id"].get<std::string>();
        ws_server::Approve approve;
        approve.token = soft.token;
        approve.cert = soft.user_cert();
        approve.pin = util::SecureString(kktest::SoftHsm::kUserPin);
        approve.files = {(docs / "a.pdf").string()};
        ASSERT_TRUE(bridge.state().decide(id, approve));
        // The client exits normally even when the command failed, because an error is still an
        // answer it received.
        EXPECT_EQ(page.wait(), 0);
        auto reply = json::parse(Portal::last_line(page.output()));
        EXPECT_TRUE(reply["Description"].get<std::string>().starts_with(c.description)) << reply["Description"];
    }
}

// Command 4 with the request's placement: each document downloaded with the
// OTP, signed and uploaded as a form; a document that fails does not stop
// the others, and the texts of all failures end the command.
TEST(BulkSign, AutomaticPlacementAndPartialFailures) {
    kktest::TempDir home;
    PortalServer server(home / "portal");
    server.reply("status 200\n");
    server.serve("a.pdf", pdftest::document(1));
    Portal p(server.cert());
    // Entry 0 is good and has an extra member, entry 1 lacks its upload address, and entry 2 asks
    // for a document the portal doesn't have.
    const std::string entries = "[{\"SignFileName\":\"" + server.url() + "files/a.pdf\",\"SignedFileName\":\"" +
                                server.url() + "up\",\"Doc\":7},{\"SignFileName\":\"" + server.url() +
                                "files/a.pdf\"},{\"SignFileName\":\"" + server.url() +
                                "files/gone.pdf\",\"SignedFileName\":\"" + server.url() + "up\"}]";
    // The code is sent with blanks around it; the headers and form fields below have to show it
    // trimmed, as "k1".
    auto reply = json::parse(p.exchange("{\"Command\":4,\"OTP\":\" k1 \",\"PDFFiles\":" + entries + "}", p.approval()));
    EXPECT_EQ(reply["Description"], "missing SignFileName/SignedFileName; download HTTP 404");

    // Downloads of the first and third carry the code; one upload followed.
    ASSERT_EQ(server.request_count(), 3);
    EXPECT_EQ(server.request(0)["path"], "/files/a.pdf");
    EXPECT_EQ(header(server.request(0), "OTP"), "k1");
    EXPECT_EQ(server.request(1)["path"], "/files/gone.pdf");
    auto upload = server.request(2);
    EXPECT_EQ(upload["path"], "/up");
    EXPECT_EQ(header(upload, "OTP"), "k1");
    auto parts = form_parts(upload, server.body(2));
    // With a one-time code the form has two more parts than without one: the same code goes out as
    // "token" and again as "OTP", besides the header.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "file");
    EXPECT_EQ(parts[0].file_name, "a[signed].pdf");
    EXPECT_THAT(server.body(2), HasSubstr("Content-Type: application/pdf\r\n"));
    EXPECT_EQ(parts[1].name + "=" + parts[1].content, "token=k1");
    EXPECT_EQ(parts[2].name + "=" + parts[2].content, "OTP=k1");
    kktest::write_file(home / "uploaded.pdf", parts[0].content);
    EXPECT_EQ(pdftest::pdfsig(home / "uploaded.pdf").valid, 1);

    // The sequence shows two passes. The first goes through all the entries and only downloads,
    // reporting errors as it meets them; the second signs and uploads what was fetched, which is
    // why entry 0 appears at both ends.
    std::vector<std::string> steps;
    const auto id = json::parse(p.bridge.ui->events("ws-request").at(0))["id"];
    for (const auto& e : p.bridge.ui->events("ws-upload-progress")) {
        auto event = json::parse(e);
        steps.push_back(std::to_string(event["index"].get<int>()) + ":" + event["phase"].get<std::string>());
        // The total stays at the number of entries asked for; failed ones aren't taken off.
        EXPECT_EQ(event["total"], 3);
        EXPECT_EQ(event["id"], id);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"0:download", "0:downloaded", "1:error", "2:download", "2:error",
                                               "0:sign", "0:upload", "0:done"}));
    EXPECT_TRUE(fs::is_empty(*util::temp::dir()));
}

// Two requests on one bridge: first what a success looks like entry by entry, then a batch in
// which no document can be fetched, which ends before anything is signed.
TEST(BulkSign, ResultsOnSuccessAndEveryDownloadFailing) {
    kktest::TempDir home;
    PortalServer server(home / "portal");
    // Status 201 shows that an upload is accepted on more than a plain 200.
    server.reply("status 201\n");
    server.serve("Report.PDF", pdftest::document(2));
    Portal p(server.cert());
    // The upload address ends in two slashes and the document's extension is in capitals, to show
    // how the result's name is built from them.
    auto reply = json::parse(p.exchange("{\"Command\":4,\"PDFFiles\":[{\"SignFileName\":\"" + server.url() +
                                            "files/Report.PDF\",\"SignedFileName\":\"" + server.url() + "up//\"}]}",
                                        p.approval()));
    // The result's SignedFileName is the upload address with its slashes reduced to one and the
    // new name added: "up//" and Report.PDF give up/Report[signed].pdf, with the extension in
    // small letters. SignResult 0 with an empty ErrorMessage stands for success.
    EXPECT_EQ(reply["PDFFiles"], json::parse("[{\"ErrorMessage\":\"\",\"Response\":\"\",\"SignFileName\":\"" +
                                             server.url() + "files/Report.PDF\",\"SignResult\":0,\"SignedFileName\":\"" +
                                             server.url() + "up/Report[signed].pdf\"}]"));
    auto parts = form_parts(server.request(1), server.body(1));
    ASSERT_EQ(parts.size(), 1u);  // no OTP: the file alone
    EXPECT_EQ(header(server.request(0), "OTP"), "");

    const std::string missing = "{\"SignFileName\":\"" + server.url() + "files/none.pdf\",\"SignedFileName\":\"" +
                                server.url() + "up\"}";
    // This answer is for uploads. The missing documents still give 404, so a "500" in the
    // description would mean that an upload had been tried.
    server.reply("status 500\nserver fault");
    auto failed = json::parse(p.exchange("{\"Command\":4,\"PDFFiles\":[" + missing + "," + missing + "]}", p.approval()));
    // Both downloads failed with the same text, and it is quoted once instead of being joined
    // twice as in a partly failed batch.
    EXPECT_EQ(failed["Description"], "all downloads failed (download HTTP 404)");
    EXPECT_EQ(server.request_count(), 4);  // the two downloads, no upload
    EXPECT_TRUE(fs::is_empty(*util::temp::dir()));
}

// A one-page PDF on a portal double, asked for in a batch whose stamp the
// user places by hand.
class ManualBatch : public testing::Test {
protected:
    // The members are initialised in this order and each needs the ones before it: the server
    // works in `home`, the bridge trusts the server's certificate, the request contains the
    // server's address, and the approval reads the bridge fixture's token. They can't be reordered
    // freely.
    kktest::TempDir home;
    PortalServer server{home / "portal"};
    Portal p{server.cert()};
    const std::string request = "{\"Command\":4,\"PDFFiles\":[{\"SignFileName\":\"" + server.url() +
                                "files/m.pdf\",\"SignedFileName\":\"" + server.url() + "up\"}]}";
    ws_server::Approve approval = p.approval();

    ManualBatch() {
        server.reply("status 200\n");
        server.serve("m.pdf", pdftest::document(1));
        // Makes the batch stop after the downloads and wait for place(), instead of going straight
        // on to signing.
        approval.manual_stamp = true;
    }
};

// Manual placement: the front-end gets the downloaded files, then either
// places the stamp or cancels; a cancelled batch leaves no file behind.
TEST_F(ManualBatch, PlacementSubmitAndCancel) {

    auto page = p.start(request);
    ASSERT_TRUE(p.bridge.state().decide(page.id, approval));
    // Sent once the downloads are done. From here the batch waits, so the downloaded file has to
    // stay in place for the front-end to show.
    auto ready = json::parse(p.bridge.ui->wait_events("ws-bulk-ready", 1).at(0));
    EXPECT_EQ(ready["id"], page.id);
    ASSERT_EQ(ready["files"].size(), 1u);
    EXPECT_EQ(ready["files"][0]["name"], "m.pdf");
    EXPECT_EQ(ready["stamp"], nullptr);
    const fs::path downloaded = ready["files"][0]["path"].get<std::string>();
    EXPECT_TRUE(fs::exists(downloaded));
    EXPECT_TRUE(downloaded.filename().string().starts_with("bulk_"));
    const auto png = pdftest::png(40, 20, 200, 0, 0);
    // The stamp picture is given as base64 with a blank before it and a newline after it, both of
    // which have to be tolerated.
    EXPECT_TRUE(p.bridge.state().place(
        page.id, ws_server::SubmitPlacement{{0.1, 0.1, 0.3, 0.1, "first"}, " " + util::base64_encode(png) + "\n"}));
    EXPECT_EQ(page.process->wait(), 0);
    EXPECT_THAT(page.process->output(), HasSubstr("\"SignResult\":0"));
    auto parts = form_parts(server.request(1), server.body(1));
    ASSERT_EQ(parts.size(), 1u);
    kktest::write_file(home / "placed.pdf", parts[0].content);
    EXPECT_EQ(pdftest::pdfsig(home / "placed.pdf").valid, 1);
    EXPECT_FALSE(fs::exists(downloaded));

    auto second = p.start(request);
    ASSERT_TRUE(p.bridge.state().decide(second.id, approval));
    // The first batch's event is still in the list, so this waits for two and takes the second.
    auto cancel_ready = json::parse(p.bridge.ui->wait_events("ws-bulk-ready", 2).at(1));
    const fs::path waiting = cancel_ready["files"][0]["path"].get<std::string>();
    EXPECT_TRUE(fs::exists(waiting));
    EXPECT_TRUE(p.bridge.state().place(second.id, ws_server::CancelPlacement{}));
    EXPECT_EQ(second.process->wait(), 0);
    // The cancelled batch returns the request's entries as they were sent, with no SignResult, and
    // adds only the description and the status.
    EXPECT_EQ(Portal::last_line(second.process->output()),
              "{\"Command\":4,\"Description\":\"user_cancelled\",\"PDFFiles\":[{\"SignFileName\":\"" + server.url() +
                  "files/m.pdf\",\"SignedFileName\":\"" + server.url() + "up\"}],\"Status\":\"Error\"}");
    EXPECT_TRUE(fs::is_empty(*util::temp::dir()));
    EXPECT_EQ(server.request_count(), 3);  // two downloads, one upload
}

// A batch waiting for its stamp placement belongs to the pop-up's screen: it
// ends, "user_cancelled" and its folder gone, when that screen is cancelled
// or replaced by another page's request, and as "page_left" when its own page
// goes away. A placement that names no request reaches the batch shown.
TEST_F(ManualBatch, AWaitingBatchEndsWithThePopupsScreenOrItsPage) {
    // Runs a command on the bridge's own io context and blocks the test until it has finished;
    // get() also passes on an exception thrown by it. It must be called from the test's thread: on
    // the thread that runs the io context it would wait for itself.
    auto run = [&](boost::asio::awaitable<commands::Answer> command) {
        return boost::asio::co_spawn(p.bridge.runtime.io(), std::move(command), boost::asio::use_future).get();
    };

    // A new page's batch, approved and waiting for the placement; its folder.
    std::size_t batches = 0;
    // The page is handed back through the reference because the process has to stay alive while
    // the batch waits. `batches` goes up by one per call, so back() is this batch's event and not
    // an earlier one. The return value is the folder, so that its removal can be checked and not
    // just that of the document.
    auto waiting_batch = [&](Portal::Page& page) {
        page = p.start(request);
        EXPECT_TRUE(p.bridge.state().decide(page.id, approval));
        auto ready = json::parse(p.bridge.ui->wait_events("ws-bulk-ready", ++batches).back());
        EXPECT_EQ(ready["id"], page.id);
        return fs::path(ready["files"][0]["path"].get<std::string>()).parent_path();
    };
    // The "ws-result" of request `id`, once there.
    auto result_of = [&](const std::string& id) {
        // Results of other requests are in the same list, for example that of the second page
        // below, and their order isn't assumed. So the wait is for one event more each time until
        // the id turns up. A wait that returns fewer than asked for has run out of time, which
        // ends the loop with "none".
        for (std::size_t n = 1;; ++n) {
            auto results = p.bridge.ui->wait_events("ws-result", n);
            if (results.size() < n) return std::string("none");
            for (const auto& r : results)
                if (json::parse(r)["id"] == id) return json::parse(r)["detail"].get<std::string>();
        }
    };

    // `end` is the act that finishes the waiting batch. It gets the page, though only the last
    // case uses it.
    struct Case {
        std::string what;
        std::function<void(Portal::Page&)> end;
        std::string detail;  // what the pop-up hears; the page's reply says the same
    } cases[] = {
        {"the user cancels, naming no request",
         [&](Portal::Page&) { EXPECT_EQ(run(commands::cancel_bulk_placement(p.bridge.state(), std::nullopt)), json(nullptr)); },
         "user_cancelled"},
        {"another page's request is shown and answered",
         [&](Portal::Page&) {
             // start() returns when the second request has been announced, which is the moment the
             // first batch loses its screen. The second is then rejected, so that the bridge is
             // free again for the next case.
             auto other = p.start(R"({"type":"e457cb50ed64bde0","data":"B"})");
             EXPECT_TRUE(p.bridge.state().decide(other.id, ws_server::Reject{}));
             EXPECT_EQ(other.process->wait(), 0);
             EXPECT_EQ(Portal::last_line(other.process->output()), R"({"error":"user_cancelled"})");
         },
         "user_cancelled"},
        {"the batch's page goes away", [](Portal::Page& page) { page.process->kill_now(); }, "page_left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Portal::Page page;
        const fs::path folder = waiting_batch(page);
        // Checked before the batch is ended; otherwise the test for its removal further down could
        // pass with a folder that had not been there.
        ASSERT_TRUE(fs::exists(folder));
        c.end(page);
        // Waiting for the result comes first, because the end of a killed page is noticed only
        // after a while. The checks of the folder and of busy() don't wait themselves and rely on
        // the batch being over by then.
        EXPECT_EQ(result_of(page.id), c.detail);
        // The killed page has no reply to read, so only the two cases whose page lives on go
        // through here.
        if (page.process->started()) {
            EXPECT_EQ(page.process->wait(), 0);
            EXPECT_EQ(json::parse(Portal::last_line(page.process->output()))["Description"], c.detail);
        }
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_FALSE(p.bridge.state().busy());
    }
    EXPECT_EQ(server.request_count(), 3) << "three downloads, no upload";

    // Placed by the pop-up without naming it: the batch shown is signed.
    Portal::Page page;
    const fs::path folder = waiting_batch(page);
    // Both optional arguments are left empty. The request isn't named, so the placement has to
    // find its way to the one batch that is waiting.
    EXPECT_EQ(run(commands::submit_bulk_placement(p.bridge.state(), {0.1, 0.1, 0.3, 0.1, "first"}, std::nullopt,
                                                  std::nullopt)),
              json(nullptr));
    EXPECT_EQ(page.process->wait(), 0);
    EXPECT_THAT(page.process->output(), HasSubstr("\"SignResult\":0"));
    // The three earlier downloads, then one download and one upload for this batch.
    EXPECT_EQ(server.request_count(), 5);
    EXPECT_FALSE(fs::exists(folder));
}

// Nobody places the stamp: the batch ends when a request waiting for the
// user would, its folder gone.
TEST(BulkSign, AWaitingBatchEndsAfterTheDecisionTimeOut) {
    kktest::TempDir home;
    PortalServer server(home / "portal");
    server.serve("m.pdf", pdftest::document(1));
    // The limit covers the placement as well as the first decision, so the approval below also has
    // to be given within these two seconds.
    Portal p(server.cert(), 2s);
    auto approval = p.approval();
    approval.manual_stamp = true;
    auto page = p.start("{\"Command\":4,\"PDFFiles\":[{\"SignFileName\":\"" + server.url() +
                        "files/m.pdf\",\"SignedFileName\":\"" + server.url() + "up\"}]}");
    ASSERT_TRUE(p.bridge.state().decide(page.id, approval));
    auto ready = json::parse(p.bridge.ui->wait_events("ws-bulk-ready").at(0));
    const fs::path folder = fs::path(ready["files"][0]["path"].get<std::string>()).parent_path();
    // Nothing calls place(), so the page can exit only because the bridge has ended the batch by
    // itself.
    EXPECT_EQ(page.process->wait(), 0);
    // Running out of time gives the page the same text as a cancellation by the user.
    EXPECT_EQ(json::parse(Portal::last_line(page.process->output()))["Description"], "user_cancelled");
    EXPECT_FALSE(fs::exists(folder));
    // The download alone; a batch that times out uploads nothing.
    EXPECT_EQ(server.request_count(), 1);
}

}  // namespace
