// The revocation check against loopback peers: a stub HTTP server serving
// OCSP responses made by `openssl ocsp` and CRLs made by `openssl ca -gencrl`
// from a private copy of the test PKI.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "revocation/check.hpp"
#include "revocation/crl.hpp"
#include "revocation/ocsp.hpp"
#include "revocation/x509.hpp"
#include "stub_server.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Reply = kktest::StubServer::Reply;
using Clock = std::chrono::system_clock;

// Stands for success, so that a test table can hold every outcome as one string, either this or an
// error text.
const std::string kOk = "ok";

std::string text_of(const util::Status& status) { return status ? kOk : status.error(); }
std::string str(const util::Bytes& b) { return {b.begin(), b.end()}; }

// A private copy of the test PKI with user certificates whose OCSP and CRL
// addresses point at the stub, one of them revoked in the sub-CA's database.
class RevocationTest : public ::testing::Test {
protected:
    // The order matters: the certificates must exist before one is revoked, and each CRL records
    // the database as it is at that moment. The first CRL is therefore made before the revocation
    // and lists nothing, the second after it.
    void SetUp() override {
        // Issuing and revoking change the CA's files, so each test works on a copy and leaves the
        // shared PKI as it was.
        fs::copy(kktest::Pki::shared().dir, pki_, fs::copy_options::recursive);
        ::setenv("KK_CA_DIR", pki_.c_str(), 1);
        // Each extension puts an address of the wrong sort first, caIssuers before OCSP and LDAP
        // before http, so code that simply took the first entry would miss the stub.
        const std::string ext = "authorityInfoAccess = caIssuers;URI:" + stub_.url("/ca.crt") + ",OCSP;URI:" +
                                stub_.url("/ocsp") + "\ncrlDistributionPoints = URI:ldap://ldap.example/crl,URI:" +
                                stub_.url("/crl");
        kktest::issue_cert(pki_, "good", "/C=MN/O=Test Org/CN=Good User", "user", "subca", ext);
        kktest::issue_cert(pki_, "revoked", "/C=MN/O=Test Org/CN=Revoked User", "user", "subca", ext);
        empty_crl_ = make_crl("empty");
        ca({"-revoke", (pki_ / "revoked.pem").string(), "-crl_reason", "keyCompromise"});
        listing_crl_ = make_crl("listing");

        options_.trusted_cas = kktest::Pki::shared().trusted_cas();
        // This directory is not created here; storing the first CRL has to create it.
        options_.crl_cache_dir = tmp_.path() / "appdata" / "crl";
        // Short limits keep a failing test from stalling the run; tests about waiting set their
        // own.
        options_.ocsp_timeout = 2s;
        options_.crl_timeout = 2s;
    }

    util::Bytes der(const std::string& name) const { return kktest::read_bytes(pki_ / (name + ".der")); }

    void ca(std::vector<std::string> args) {
        // The common part goes in front, so callers pass only what differs. With -batch the
        // command asks no questions, which would otherwise leave the test waiting for input.
        args.insert(args.begin(), {"openssl", "ca", "-config", std::string(KK_PEERS_DIR) + "/pki.cnf", "-batch"});
        kktest::run_ok(args);
    }

    // A CRL of the sub-CA's database as it stands (DER).
    std::string make_crl(const std::string& name, std::vector<std::string> extra = {}) {
        // The extra arguments go after the common ones and let a test choose another key, lifetime
        // or digest.
        std::vector<std::string> args = {"-gencrl", "-out", (pki_ / (name + ".crl.pem")).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        ca(args);
        // The ca command writes PEM, while the tests serve and cache the DER form.
        kktest::run_ok({"openssl", "crl", "-in", (pki_ / (name + ".crl.pem")).string(), "-outform", "DER", "-out",
                        (pki_ / (name + ".crl")).string()});
        return kktest::read_file(pki_ / (name + ".crl"));
    }

    // The request this system sends for `cert`, answered by `openssl ocsp`.
    std::string ocsp_response(const std::string& cert, const std::string& signer, const std::string& index = "index.txt",
                              const std::string& days = "1", const std::string& digest = "sha256") {
        // The request comes from the code under test, so the CertID in the answer is the one the
        // check will later look for.
        auto subject = util::decode_certificate(der(cert));
        auto issuer = util::decode_certificate(der("subca"));
        auto id = revocation::ocsp_cert_id(subject->get(), issuer->get());
        EXPECT_TRUE(id);
        // The request file stays behind and holds the latest call's request; OcspRequestOnTheWire
        // compares it with what reached the server.
        kktest::write_file(pki_ / "req.der", str(revocation::ocsp_request(*id)));
        // The signer's key signs the answer, and -rmd picks the digest of that signature. The
        // index decides the status: a certificate missing from it is answered as unknown. The
        // -ndays value sets how far ahead nextUpdate lies.
        kktest::run_ok({"openssl", "ocsp", "-index", (pki_ / index).string(), "-CA", (pki_ / "subca.pem").string(),
                        "-rsigner", (pki_ / (signer + ".pem")).string(), "-rkey", (pki_ / (signer + ".key")).string(),
                        "-reqin", (pki_ / "req.der").string(), "-respout", (pki_ / "resp.der").string(), "-ndays", days, "-rmd", digest});
        return kktest::read_file(pki_ / "resp.der");
    }

    // A `good` answer about `cert` signed by the sub-CA, built field by field
    // for nextUpdate encodings that `openssl ocsp` never writes.
    std::string built_response(const std::string& cert, const std::string& next_update) {
        auto subject = util::decode_certificate(der(cert));
        auto issuer = util::decode_certificate(der("subca"));
        std::unique_ptr<BIO, revocation::OpenSslDeleter<BIO, BIO_free_all>> key_file(
            BIO_new_file((pki_ / "subca.key").c_str(), "r"));
        std::unique_ptr<EVP_PKEY, revocation::OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>> key(
            PEM_read_bio_PrivateKey(key_file.get(), nullptr, nullptr, nullptr));
        revocation::OcspCertIdPtr id(OCSP_cert_to_id(EVP_sha1(), subject->get(), issuer->get()));
        using TimePtr = std::unique_ptr<ASN1_GENERALIZEDTIME, revocation::OpenSslDeleter<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free>>;
        // A minute in the past, so the answer is already valid when it is checked.
        TimePtr this_update(ASN1_GENERALIZEDTIME_set(nullptr, std::time(nullptr) - 60));
        revocation::OcspBasicPtr basic(OCSP_BASICRESP_new());
        // The same time is passed for thisUpdate and nextUpdate. The second is a placeholder:
        // without it the entry would have no nextUpdate field to overwrite.
        OCSP_SINGLERESP* single =
            OCSP_basic_add1_status(basic.get(), id.get(), V_OCSP_CERTSTATUS_GOOD, 0, nullptr, this_update.get(), this_update.get());
        // Adding a status rewrites its times as plain UTC; write the wanted text in place.
        int reason = 0;
        ASN1_GENERALIZEDTIME *revoked_at = nullptr, *this_at = nullptr, *next = nullptr;
        // These pointers refer to fields inside `single` and are not copies. Writing through
        // `next` therefore changes the response itself, and none of them may be freed here.
        OCSP_single_get0_status(single, &reason, &revoked_at, &this_at, &next);
        EXPECT_EQ(ASN1_GENERALIZEDTIME_set_string(next, next_update.c_str()), 1) << next_update;
        // Must follow the change of nextUpdate, because the signature covers the times.
        EXPECT_EQ(OCSP_basic_sign(basic.get(), issuer->get(), key.get(), EVP_sha256(), nullptr, 0), 1);
        revocation::OcspResponsePtr response(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
        unsigned char* out = nullptr;
        // With a null `out`, the encoder allocates the buffer, which is released below with
        // OPENSSL_free. A negative length signals failure and is turned into an empty string
        // rather than a huge size.
        int len = i2d_OCSP_RESPONSE(response.get(), &out);
        std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(std::max(len, 0)));
        OPENSSL_free(out);
        return bytes;
    }

    // Runs the whole check with the current options_ and returns the outcome as text. The kind is
    // kept in last_kind_, so it has to be read before the next call replaces it.
    std::string check(const std::string& cert) {
        auto status = revocation::check_blocking(der(cert), options_);
        last_kind_ = util::kind_of(status);
        return text_of(status);
    }
    util::Kind last_kind_ = util::Kind::Other;

    // The name is derived from the address in the certificate, so it stays the same when the
    // server redirects the download elsewhere.
    fs::path cache_file() const { return *options_.crl_cache_dir / revocation::crl_cache_name(stub_.url("/crl")); }

    kktest::TempDir tmp_;
    // Uses tmp_ in its initialiser, so it must be declared after it.
    fs::path pki_ = tmp_.path() / "pki";
    kktest::StubServer stub_;
    revocation::CheckOptions options_;
    std::string empty_crl_, listing_crl_;
};

// GeneralizedTime digits of `when` as a clock at `offset` from UTC shows it, then `suffix`.
std::string generalized_time(Clock::time_point when, std::chrono::hours offset, const std::string& suffix) {
    // Shifting the time first and then printing it as UTC yields the digits a local clock would
    // show. For 20:00 UTC and an offset of -10 hours the digits read 10:00:00, and the suffix
    // "-1000" leads back to 20:00. The suffix is not derived from the offset, so the caller must
    // keep the two in step.
    std::time_t t = Clock::to_time_t(when + offset);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char digits[32];
    std::strftime(digits, sizeof digits, "%Y%m%d%H%M%S", &tm);
    return digits + suffix;
}

const std::string kHtml = "<html><body>Service unavailable</body></html>";
// The kind each outcome carries.
util::Kind kind_of_outcome(const std::string& text) {
    // Success has no kind of its own here: the text "ok" falls through to Other, which is what the
    // tests expect from a status without an error.
    if (text == revocation::kRevokedByOcsp || text == revocation::kRevokedByCrl) return util::Kind::Revoked;
    if (text == revocation::kNoAnswer) return util::Kind::Network;
    return util::Kind::Other;
}
const std::string kTryLater = std::string("\x30\x03\x0a\x01\x03", 5);  // OCSPResponse { tryLater }

TEST_F(RevocationTest, OcspAnswersAndFallbackToCrl) {
    // Issued by the right CA but without the OCSP-signing usage, so its answers must not count.
    kktest::issue_cert(pki_, "nousage", "/C=MN/O=Test Trust Services/CN=OCSP Without Usage", "ocsp_no_usage", "subca");
    // An index without entries makes the responder answer "unknown" for every certificate.
    kktest::write_file(pki_ / "empty-index.txt", "");

    // An empty `crl` means that the server answers 404 for it. A set `now` replaces the clock of
    // the check.
    struct Case {
        const char* what;
        std::string cert;
        Reply ocsp;
        std::string crl;
        std::string expected;
        int crl_hits;
        std::optional<Clock::time_point> now = std::nullopt;
    };
    // Where an answer should be ignored, the two sources disagree: the OCSP answer says revoked
    // while the CRL lists nothing, so "ok" proves that the answer was dropped. The offset cases
    // work likewise. At 12:00 UTC, a nextUpdate of 20:00 UTC is written as 10:00-1000 and looks
    // past, while 02:00 UTC is written as 14:00+1200 and looks ahead. Comparing the digits alone
    // would reverse both results.
    const std::vector<Case> cases = {
        {"good", "good", {200, ocsp_response("good", "subca")}, listing_crl_, kOk, 0},
        {"good, signed with SHA-1", "good", {200, ocsp_response("good", "subca", "index.txt", "1", "sha1")}, listing_crl_, kOk, 0},
        {"good body with HTTP 500", "good", {500, ocsp_response("good", "subca")}, listing_crl_, kOk, 0},
        {"revoked, with a reason; CRL not consulted", "revoked", {200, ocsp_response("revoked", "subca")}, empty_crl_,
         revocation::kRevokedByOcsp, 0},
        {"delegate with the OCSP-signing usage", "revoked", {200, ocsp_response("revoked", "ocsp")}, empty_crl_,
         revocation::kRevokedByOcsp, 0},
        {"delegate without the usage is ignored", "revoked", {200, ocsp_response("revoked", "nousage")}, empty_crl_, kOk, 1},
        {"signer not issued by the issuer is ignored", "revoked", {200, ocsp_response("revoked", "inter")}, empty_crl_, kOk, 1},
        {"unknown falls to the CRL", "revoked", {200, ocsp_response("revoked", "subca", "empty-index.txt")}, listing_crl_,
         revocation::kRevokedByCrl, 1},
        {"unknown, CRL not listing it", "good", {200, ocsp_response("good", "subca", "empty-index.txt")}, listing_crl_, kOk, 1},
        {"unknown and no CRL", "good", {200, ocsp_response("good", "subca", "empty-index.txt")}, "", revocation::kNoAnswer, 1},
        {"tryLater", "revoked", {200, kTryLater}, listing_crl_, revocation::kRevokedByCrl, 1},
        {"HTML page with 200", "revoked", {200, kHtml, "text/html"}, listing_crl_, revocation::kRevokedByCrl, 1},
        {"answer about another certificate", "revoked", {200, ocsp_response("good", "subca")}, listing_crl_,
         revocation::kRevokedByCrl, 1},
        {"nextUpdate passed", "good", {200, ocsp_response("good", "subca")}, listing_crl_, kOk, 1, Clock::now() + 48h},
        {"nextUpdate with fractional seconds, ahead", "good",
         {200, built_response("good", generalized_time(Clock::now() + 1h, 0h, ".5Z"))}, listing_crl_, kOk, 0},
        {"nextUpdate with a UTC offset, ahead in UTC though its digits lie behind", "good",
         {200, built_response("good", generalized_time(Clock::now() + 8h, -10h, "-1000"))}, listing_crl_, kOk, 0},
        {"nextUpdate with a UTC offset, passed in UTC though its digits lie ahead", "good",
         {200, built_response("good", generalized_time(Clock::now() - 10h, 12h, "+1200"))}, listing_crl_, kOk, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A CRL cached by the previous case would answer this one without a download and spoil the
        // count of requests.
        fs::remove_all(*options_.crl_cache_dir);
        stub_.reset_hits();
        stub_.set("/ocsp", c.ocsp);
        stub_.set("/crl", c.crl.empty() ? Reply{404, kHtml, "text/html"} : Reply{200, c.crl});
        options_.now = c.now;
        EXPECT_EQ(check(c.cert), c.expected);
        EXPECT_EQ(last_kind_, kind_of_outcome(c.expected));
        // Exactly one request, whatever the answer: a bad response is not asked for again.
        EXPECT_EQ(stub_.hits("/ocsp"), 1);
        EXPECT_EQ(stub_.hits("/crl"), c.crl_hits);
    }
}

TEST_F(RevocationTest, OcspRequestOnTheWire) {
    stub_.set("/ocsp", {200, ocsp_response("good", "subca")});
    // The request is recorded by the stub during this call, so the check has to run before `last`
    // is read.
    ASSERT_EQ(check("good"), kOk);
    auto seen = stub_.last("/ocsp");
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.content_type, "application/ocsp-request");
    EXPECT_EQ(seen.accept, "application/ocsp-response");
    // The file was written by the same request builder, so equality shows that the body travels
    // unchanged; the comparison with OpenSSL's own request comes next.
    EXPECT_EQ(seen.body, kktest::read_file(pki_ / "req.der"));
    // Byte for byte what OpenSSL itself sends for the same certificate without a nonce.
    kktest::run_ok({"openssl", "ocsp", "-issuer", (pki_ / "subca.pem").string(), "-cert", (pki_ / "good.pem").string(),
                    "-no_nonce", "-reqout", (tmp_ / "openssl-req.der").string()});
    EXPECT_EQ(seen.body, kktest::read_file(tmp_ / "openssl-req.der"));
    // OpenSSL reads it as one SHA-1 CertID for the certificate's serial, without a nonce.
    kktest::write_file(tmp_ / "seen.der", seen.body);
    auto text = kktest::run_ok({"openssl", "ocsp", "-reqin", (tmp_ / "seen.der").string(), "-req_text"});
    auto serial = kktest::run_ok({"openssl", "x509", "-in", (pki_ / "good.pem").string(), "-noout", "-serial"});
    EXPECT_NE(text.find("Hash Algorithm: sha1"), std::string::npos) << text;
    // The command prints "serial=" followed by the hex digits and a line end. The text before and
    // including the equals sign is cut here, and the line end is dropped in the comparison below.
    serial = serial.substr(serial.find('=') + 1);
    EXPECT_NE(text.find("Serial Number: " + serial.substr(0, serial.find('\n'))), std::string::npos) << text;
    EXPECT_EQ(text.find("Nonce"), std::string::npos) << text;
}

TEST_F(RevocationTest, ResponderThatNeverAnswersEndsAtTheTimeOut) {
    // Below the fixture's 2 seconds, so the measured time shows that this option is obeyed.
    options_.ocsp_timeout = 700ms;
    stub_.set("/ocsp", {.hang = true});
    stub_.set("/crl", {200, listing_crl_});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check("revoked"), revocation::kRevokedByCrl);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound proves that the check waited out the limit and did not give up early. The
    // upper one leaves room for a slow machine.
    EXPECT_GE(elapsed, 700ms);
    EXPECT_LT(elapsed, 5s);
}

TEST_F(RevocationTest, NotACertificateCausesNoTraffic) {
    auto status = revocation::check_blocking(util::Bytes{0x30, 0x03, 0x02, 0x01, 0x05}, options_);
    EXPECT_EQ(util::kind_of(status), util::Kind::Parse);
    auto result = text_of(status);
    EXPECT_TRUE(result.starts_with("cert parse: ")) << result;
    // Something must follow the prefix, but its wording is left open.
    EXPECT_GT(result.size(), std::string("cert parse: ").size());
    EXPECT_EQ(stub_.hits("/ocsp") + stub_.hits("/crl"), 0);
}

TEST_F(RevocationTest, CrlCacheFreshStaleAndFutureDated) {
    // OCSP is of no use throughout this test, so the CRL alone decides each case.
    stub_.set("/ocsp", {503, kHtml, "text/html"});
    struct Case {
        const char* what;
        std::optional<std::chrono::seconds> age;  // of the cache file; none: no file
        std::string cached;
        Reply served;
        std::string expected;
        int crl_hits;
        std::string file_after;
    };
    // The cached and the served CRL differ, so the outcome tells which was used: the listing one
    // gives revoked, the empty one gives ok. A file stays fresh for less than 24 hours; the first
    // age leaves a minute's margin for a slow run. With the distribution point down, the stale
    // file stays on disk but is not relied on, or the result would be ok.
    const std::vector<Case> cases = {
        {"no cache file", std::nullopt, "", {200, listing_crl_}, revocation::kRevokedByCrl, 1, listing_crl_},
        {"fresh: 23 h 59 min old", 23h + 59min, listing_crl_, {200, empty_crl_}, revocation::kRevokedByCrl, 0, listing_crl_},
        {"stale: 24 h old", 24h, listing_crl_, {200, empty_crl_}, kOk, 1, empty_crl_},
        {"dated in the future", -1h, listing_crl_, {200, empty_crl_}, kOk, 1, empty_crl_},
        {"stale, distribution point down", 25h, empty_crl_, {503, kHtml, "text/html"}, revocation::kNoAnswer, 1, empty_crl_},
        {"fresh but not a CRL", 1h, kHtml, {200, empty_crl_}, kOk, 1, empty_crl_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(*options_.crl_cache_dir);
        stub_.reset_hits();
        stub_.set("/crl", c.served);
        if (c.age) {
            fs::create_directories(*options_.crl_cache_dir);
            kktest::write_file(cache_file(), c.cached);
            // A negative age puts the file's time ahead of now: -1h gives one hour in the future.
            auto when = Clock::to_time_t(Clock::now() - *c.age);
            // The two entries are the access time and the modification time, both set to the same
            // whole second.
            struct timespec times[2] = {{when, 0}, {when, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, cache_file().c_str(), times, 0), 0);
        }
        EXPECT_EQ(check("revoked"), c.expected);
        EXPECT_EQ(stub_.hits("/crl"), c.crl_hits);
        // Shows whether the download replaced the cached file or left it alone.
        EXPECT_EQ(kktest::read_file(cache_file()), c.file_after);
    }
}

TEST_F(RevocationTest, UnusableCrlGivesNoAnswerAndIsNotCached) {
    stub_.set("/ocsp", {503, kHtml, "text/html"});
    // A look-alike sub-CA: the same name, another key.
    kktest::run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (pki_ / "fake.key").string(),
                    "-subj", "/C=MN/O=Test Trust Services/CN=Test Issuing Sub-CA", "-days", "2", "-out",
                    (pki_ / "fake.pem").string()});
    // The CRL bears the real sub-CA's name and lists the revoked certificate; only checking its
    // signature can tell it from a genuine one.
    const std::string wrong_key = make_crl("wrongkey", {"-cert", (pki_ / "fake.pem").string(), "-keyfile", (pki_ / "fake.key").string()});
    // Valid for one day, so that moving the clock forward can put its nextUpdate in the past.
    const std::string short_lived = make_crl("short", {"-crldays", "1"});

    struct Case {
        const char* what;
        Reply served;
        std::string expected;
        bool cached;
        std::optional<Clock::time_point> now = std::nullopt;
        std::size_t max_body = std::size_t{64} << 20;
    };
    // The certificate is listed as revoked in these CRLs, so accepting one gives kRevokedByCrl and
    // refusing it gives no answer. A clock 24 hours and 2 minutes ahead is just past nextUpdate
    // and still tolerated, 48 hours is not. The file address points to a valid CRL, so following
    // that redirect would show up as revoked.
    const std::vector<Case> cases = {
        {"signed by the wrong key", {200, wrong_key}, revocation::kNoAnswer, false},
        {"not a CRL", {200, kHtml, "text/html"}, revocation::kNoAnswer, false},
        {"nextUpdate passed", {200, short_lived}, revocation::kNoAnswer, false, Clock::now() + 48h},
        {"signed with SHA-1", {200, make_crl("sha1", {"-md", "sha1"})}, revocation::kRevokedByCrl, true},
        {"nextUpdate passed within the clock skew", {200, short_lived}, revocation::kRevokedByCrl, true, Clock::now() + 24h + 2min},
        {"larger than the cap", {200, listing_crl_}, revocation::kNoAnswer, false, std::nullopt, 100},
        {"redirect to another http address", {302, "", "text/plain", stub_.url("/crl2")}, revocation::kRevokedByCrl, true},
        {"redirect to a file address", {302, "", "text/plain", "file://" + (pki_ / "listing.crl").string()}, revocation::kNoAnswer, false},
    };
    stub_.set("/crl2", {200, listing_crl_});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(*options_.crl_cache_dir);
        stub_.set("/crl", c.served);
        // Both options persist in the fixture, so each case sets them anew and inherits nothing
        // from the one before.
        options_.now = c.now;
        options_.crl_max_body = c.max_body;
        EXPECT_EQ(check("revoked"), c.expected);
        // A CRL that was refused must not reach the cache, where it would be found again by later
        // checks. After a redirect the file is still looked for under the first address.
        EXPECT_EQ(fs::exists(cache_file()), c.cached);
    }
}

TEST_F(RevocationTest, IssuerOutsideTrustedListAsksNoOne) {
    // Both servers hold usable answers, so the missing result can only come from the missing
    // issuer.
    stub_.set("/ocsp", {200, ocsp_response("good", "subca")});
    stub_.set("/crl", {200, empty_crl_});
    // The list lacks the sub-CA that issued the certificate. Without the issuer there is nothing
    // to build an OCSP request from or to verify a CRL with, so no request goes out.
    options_.trusted_cas = {der("inter"), der("natca"), der("root")};
    EXPECT_EQ(check("good"), revocation::kNoAnswer);
    EXPECT_EQ(stub_.hits("/ocsp") + stub_.hits("/crl"), 0);
}

TEST_F(RevocationTest, OcspAddressOfAnotherSchemeIsNotFetched) {
    // A good answer lies in a local file that the certificate names as its responder.
    const fs::path answer = pki_ / "local-answer.der";
    // The file's path is written into the certificate before the file exists, because the answer
    // can be made only once the certificate has been issued.
    kktest::issue_cert(pki_, "local", "/C=MN/O=Test Org/CN=Local Responder User", "user", "subca",
                       "authorityInfoAccess = OCSP;URI:file://" + answer.string() + "\ncrlDistributionPoints = URI:" +
                           stub_.url("/crl"));
    kktest::write_file(answer, ocsp_response("local", "subca"));
    stub_.set("/crl", {404, kHtml, "text/html"});
    // Reading the local file would give ok. The CRL server has nothing to offer, so no answer is
    // left.
    EXPECT_EQ(check("local"), revocation::kNoAnswer);
    EXPECT_EQ(stub_.hits("/crl"), 1);
}

TEST_F(RevocationTest, AwaitedWithoutBlockingTheIoThread) {
    // The silent responder forces a wait of 600 ms, which is the span the ticks below are counted
    // in.
    options_.ocsp_timeout = 600ms;
    stub_.set("/ocsp", {.hang = true});
    stub_.set("/crl", {200, listing_crl_});

    runtime::Workers workers;
    boost::asio::io_context io;  // one I/O thread: this one
    int ticks = 0;
    bool done = false;
    std::string result;
    // Both coroutines run on the thread that calls io.run, so `done`, `ticks` and `result` are
    // shared without a lock.
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        util::Status status = co_await revocation::check(workers, der("revoked"), options_);
        result = text_of(status);
        done = true;
    }, boost::asio::detached);
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(io);
        // The loop must end with the check, since io.run returns only when no work is left.
        while (!done) {
            timer.expires_after(20ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
            ++ticks;
        }
    }, boost::asio::detached);
    io.run();
    EXPECT_EQ(result, revocation::kRevokedByCrl);
    // A wait of 600 ms has room for about 30 ticks of 20 ms; ten are enough to rule out a blocked
    // thread on a slow machine.
    EXPECT_GE(ticks, 10) << "the I/O thread kept serving other work while the check waited";
}

// Builds a certificate with just the given extensions, written in OpenSSL's configuration syntax.
// A list of pairs is used so that the same extension can appear twice.
util::Bytes cert_with(const std::vector<std::pair<int, std::string>>& extensions) {
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    revocation::X509Ptr cert(X509_new());
    // Extensions exist only in version 3 certificates, which are encoded as 2.
    X509_set_version(cert.get(), 2);
    // This pointer belongs to the certificate: the entry added below changes the subject in place,
    // and the name must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("x"), 1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60);
    X509_set_pubkey(cert.get(), key);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value.c_str());
        EXPECT_NE(ext, nullptr) << value;
        // The certificate takes a copy, so the original is freed right after. The -1 appends at
        // the end, without regard to an extension of the same kind already there.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert.get(), key, EVP_sha256());
    return revocation::encode_cert(cert.get());
}

TEST(RevocationAddresses, FromCertificateExtensions) {
    using Url = std::optional<std::string>;
    const int aia = NID_info_access, cdp = NID_crl_distribution_points;
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> extensions;
        Url ocsp, crl;
    };
    const std::vector<Case> cases = {
        {"CA issuers first, OCSP second; LDAP first, http second",
         {{aia, "caIssuers;URI:http://ca.example/ca.crt,OCSP;URI:http://ocsp.example/a"},
          {cdp, "URI:ldap://ldap.example/crl,URI:https://crl.example/b.crl"}},
         "http://ocsp.example/a", "https://crl.example/b.crl"},
        {"OCSP address of any scheme; CRL only when it begins with http",
         {{aia, "OCSP;URI:ftp://ocsp.example/a"}, {cdp, "URI:HTTP://crl.example/c.crl,URI:ftp://crl.example/d.crl"}},
         "ftp://ocsp.example/a", std::nullopt},
        {"no OCSP description", {{aia, "caIssuers;URI:http://ca.example/ca.crt"}}, std::nullopt, std::nullopt},
        {"repeated extensions",
         {{aia, "OCSP;URI:http://a.example/"}, {aia, "OCSP;URI:http://b.example/"},
          {cdp, "URI:http://a.example/a.crl"}, {cdp, "URI:http://b.example/b.crl"}},
         std::nullopt, std::nullopt},
        {"no extensions", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto cert = util::decode_certificate(cert_with(c.extensions));
        // The certificate is decoded from its bytes again, so the lookups see it as they would one
        // that came from outside.
        ASSERT_TRUE(cert) << c.what;
        EXPECT_EQ(revocation::ocsp_url(cert->get()), c.ocsp) << c.what;
        EXPECT_EQ(revocation::crl_url(cert->get()), c.crl) << c.what;
    }
}

TEST(RevocationAddresses, CacheFileNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://crl.Example-CA.mn:8080/sub/CA.crl", "http___crl_Example_CA_mn_8080_sub_CA_crl.crl"},
        {"https://é.mn/x", "https_____mn_x.crl"},
        {"", ".crl"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(revocation::crl_cache_name(url), name) << url;
}

}  // namespace
