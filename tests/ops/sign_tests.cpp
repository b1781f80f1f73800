// The signing operations on a real (SoftHSM) token: the outputs are the very
// bytes the signing pieces give for the same key and time, there is one
// login per operation, and failures leave nothing behind.
#include <gtest/gtest.h>

#include <chrono>

#include "driver_peers.hpp"
#include "ops/sign.hpp"
#include "pdf_fixtures.hpp"
#include "pkcs11/objects.hpp"
#include "runtime/runtime.hpp"
#include "signing/cms.hpp"
#include "signing/pdf/sign_pdf.hpp"
#include "signing/verify.hpp"
#include "signing_fixture.hpp"
#include "soft_token.hpp"
#include "test_support.hpp"
#include "util/files.hpp"

namespace {

using util::Bytes;
namespace fs = std::filesystem;

// 2026-03-01 12:00:00 UTC.
constexpr std::chrono::system_clock::time_point kSigningTime{std::chrono::seconds(1772366400)};

// The fixed signing time is what lets two signings be compared byte for byte. Only the address of
// workers is stored, so workers must outlive the services answered here.
ops::Services test_services(runtime::Workers& workers) {
    ops::Services services;
    services.revocation.trusted_cas = kktest::Pki::shared().trusted_cas();
    services.temp_dir = *util::temp::dir();
    services.workers = &workers;
    services.signing_time = kSigningTime;
    return services;
}

// Each test has its own token with two keys, the user's certificate record and an input file.
// Tests take a request from signer() and bend it where they want a failure.
class OpsSigning : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& pki = kktest::Pki::shared();
        soft.import_user("01");
        // A second key on the same token, to be picked by mistake.
        soft.hsm.import_key_and_cert(soft.token.label, pki.key("ocsp"), pki.pem("ocsp"), "02", "responder");
        // The record's key id must be the one the user key was imported under, since a record that
        // names another key is refused.
        auto info = pkcs11::cert_info_from_der(0, pki.der_bytes("user"), Bytes{0x01});
        ASSERT_TRUE(info) << info.error();
        cert = *info;
        file = dir / "contract.odt";
        kktest::write_file(file, std::string(300000, 'q') + "end");
    }

    // Leaves out the last field of the key, the one the fake driver test sets to true to ask for
    // the revocation check.
    ops::SigningKey signer(std::string pin = kktest::SoftHsm::kUserPin) const {
        return {soft.token, cert, util::SecureString(pin)};
    }

    kktest::SoftToken soft{"kk-ops"};
    kktest::TempDir dir;
    runtime::Workers workers;
    // Members are built in this order and destroyed in reverse, so workers exists before services
    // points at it and until services is gone.
    ops::Services services = test_services(workers);
    pkcs11::CertInfo cert;
    fs::path file;
};

TEST_F(OpsSigning, P7sIsTheKeyFilesBytesInThePrivateTempFolder) {
    auto r = ops::sign_file(services, signer(), {file, {}, {}, "contract_signed_1.p7s"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->algorithm, "SHA256withRSA");
    EXPECT_EQ(r->output.parent_path(), services.temp_dir);
    EXPECT_EQ(r->output.filename(), "contract_signed_1.p7s");
    // The mask drops the bits outside 0777, so this asks for exactly 0700: the owner may do
    // everything, group and others nothing.
    EXPECT_EQ(fs::status(services.temp_dir).permissions() & fs::perms::all, fs::perms::owner_all);
    // The byte comparison below has the application's own signing code on both sides, so openssl
    // gives a judgement that does not depend on it.
    auto ossl = signing_test::openssl_verify(file, r->output);
    EXPECT_EQ(ossl.exit_code, 0) << ossl.output;

    // RSA signatures of this kind have no random part: the same key over the same content gives
    // the same bytes, so whole files can be compared.
    auto key = signing_test::pki_signer();
    auto same = signing::sign_detached(file.string(), key, signing_test::user_chain(), (dir / "key.p7s").string());
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(kktest::read_bytes(r->output), kktest::read_bytes(dir / "key.p7s"));

    // The name is taken now: the next output gets another, never the same file.
    auto again = ops::sign_file(services, signer(), {file, {}, {}, "contract_signed_1.p7s"});
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->output, r->output);
}

TEST_F(OpsSigning, PdfIsTheKeyFilesBytesForTheSameTimeWithAndWithoutStamp) {
    auto pdf = dir / "Scan.PDF";
    kktest::write_file(pdf, pdftest::document(2));
    const auto stamp = pdftest::png(20, 10, 255, 0, 0);
    const signing::pdf::Placement placement{0.1, 0.1, 0.3, std::nullopt, "all"};
    struct Case {
        std::string name;
        std::optional<Bytes> stamp;
        std::optional<signing::pdf::Placement> placement;
    };
    // Each case is signed twice, by the token through ops and by the key file directly, and the
    // two files must be equal.
    for (const auto& c : std::vector<Case>{{"no stamp", std::nullopt, std::nullopt},
                                           {"stamp on every page", stamp, placement},
                                           {"stamp without a placement is not drawn", stamp, std::nullopt}}) {
        auto r = ops::sign_file(services, signer(), {pdf, c.stamp, c.placement, ""});
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(r->algorithm, "SHA256withRSA (PAdES)");
        // With an empty name in the request the output is named after the input: Scan.PDF gives
        // Scan_signed.pdf, with the extension in small letters.
        EXPECT_EQ(r->output.filename(), "Scan_signed.pdf") << c.name;
        EXPECT_TRUE(r->warnings.empty()) << c.name;
        EXPECT_EQ(pdftest::pdfsig(r->output).valid, 1) << c.name;

        auto key = signing_test::pki_signer();
        // In the third case ops is given a stamp without a placement and must not draw it, so the
        // file to compare with is made without the stamp.
        signing::pdf::PdfSignRequest request{pdf, c.placement ? c.stamp : std::nullopt, c.placement, dir / "key.pdf"};
        // The time is handed over twice, here to the request and below to the CMS builder.
        request.signing_time = kSigningTime;
        auto same = signing::pdf::sign_pdf_with(request, signing::pdf::pades_cms(key, signing_test::user_chain(),
                                                                                 kSigningTime));
        ASSERT_TRUE(same) << same.error();
        EXPECT_EQ(kktest::read_bytes(r->output), kktest::read_bytes(dir / "key.pdf")) << c.name;
        // Frees the name for the next case: a taken name would make ops choose another, and the
        // file name check would fail.
        fs::remove(r->output);
    }
}

TEST_F(OpsSigning, StampThatCannotBeDrawnIsAWarningAndTheDocumentIsSigned) {
    auto pdf = dir / "a.pdf";
    kktest::write_file(pdf, pdftest::document(1));
    // The bytes 1, 2, 3 begin neither a PNG nor a JPEG. The placement is needed here, because
    // without one the stamp would be skipped and no warning given.
    auto r = ops::sign_file(services, signer(), {pdf, Bytes{1, 2, 3}, signing::pdf::Placement{0.1, 0.1, 0.3, {}, "first"}, ""});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->warnings.size(), 1u);
    EXPECT_TRUE(r->warnings[0].starts_with("stamp failed (non-fatal): ")) << r->warnings[0];
    EXPECT_EQ(pdftest::pdfsig(r->output).valid, 1);
}

TEST_F(OpsSigning, WrongKeyPinOrFileLeavesNothing) {
    struct Case {
        std::string name;
        Bytes key_id;
        std::string label;
        std::string pin;
        fs::path input;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             // The record names the other key: by id, or (no id) by a label they share.
             {"key id of another key", {0x02}, "Test User", kktest::SoftHsm::kUserPin, file,
              std::string(signing::kWrongKeyText)},
             {"label of another key", {}, "responder", kktest::SoftHsm::kUserPin, file,
              std::string(signing::kWrongKeyText)},
             {"wrong PIN", {0x01}, "Test User", "0000", file, "wrong_pin"},
             {"wrong PIN, PDF", {0x01}, "Test User", "0000", dir / "x.pdf", "wrong_pin"},
         }) {
        // PDFs and other files give different kinds of output, so the wrong PIN is tried on both.
        if (c.input.extension() == ".pdf") kktest::write_file(c.input, pdftest::document(1));
        auto s = signer(c.pin);
        // Only the id and label change. The certificate in the record stays the user's, so the key
        // they lead to does not belong to it.
        s.cert.key_id = c.key_id;
        s.cert.label = c.label;
        // The size of the id makes the name failed-1 or failed-0. The shared start is what the
        // loop below looks for.
        auto r = ops::sign_file(services, std::move(s), {c.input, {}, {}, "failed-" + std::to_string(c.key_id.size())});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // Other outputs may lie in this folder too, so only names with the test's own prefix count as
    // left behind.
    for (const auto& entry : fs::directory_iterator(services.temp_dir))
        EXPECT_FALSE(entry.path().filename().string().starts_with("failed-")) << entry.path();
}

TEST_F(OpsSigning, BytesAreSignedAsTheKeyFileSignsThem) {
    const Bytes data{'h', 'e', 'l', 'l', 'o'};
    auto r = ops::sign_bytes(services, signer(), data);
    ASSERT_TRUE(r) << r.error();
    auto key = signing_test::pki_signer();
    // The answer is what the key's own sign() gives for the data, with nothing wrapped around it.
    EXPECT_EQ(*r, *key.sign(data));
    EXPECT_EQ(ops::sign_bytes(services, signer("0000"), data).error(), "wrong_pin");
}

// A PDF signing is one login however many signatures it needs, and the
// revocation check asked for runs before the token is touched.
TEST(OpsSigningOnFakeDriver, OneLoginPerOperationAndRevocationFirst) {
    const auto& pki = kktest::Pki::shared();
    kktest::TempDir dir;
    kktest::FakeDriver driver(dir / "libfake.so");
    pkcs11::TokenInfo token{.label = "Fake token 0", .serial = "FAKE0000", .driver_path = driver.path().string()};
    // An empty text from create_object means success. The id 0x01 is the one the certificate
    // record below carries.
    ASSERT_EQ(kktest::create_object(token, {pkcs11::Attr::ulong(CKA_CLASS, CKO_PRIVATE_KEY),
                                            pkcs11::Attr::bytes(CKA_ID, Bytes{0x01})}),
              "");
    // This has to be the user's key, because the record below holds the user's certificate.
    driver.set("sign_key", pki.key("user").string());
    auto cert = pkcs11::cert_info_from_der(0, pki.der_bytes("user"), Bytes{0x01});
    ASSERT_TRUE(cert) << cert.error();
    auto pdf = dir / "a.pdf";
    kktest::write_file(pdf, pdftest::document(3));

    runtime::Workers workers;
    auto services = test_services(workers);
    // The driver's calls are counted from this file. Removing it starts the count at zero, so
    // calls made while the object was created are left out.
    std::filesystem::remove(driver.path().string() + ".calls");
    auto r = ops::sign_file(services, {token, *cert, util::SecureString("1234")}, {pdf, {}, {}, ""});
    ASSERT_TRUE(r) << r.error();
    // The document has three pages, yet the PIN is presented once.
    EXPECT_EQ(driver.count("Login"), 1);

    // No responder and no CRL cache: the check cannot answer, nothing is signed.
    std::filesystem::remove(driver.path().string() + ".calls");
    // Bounds the wait for a responder that will not answer.
    services.revocation.ocsp_timeout = std::chrono::milliseconds(500);
    auto refused = ops::sign_file(services, {token, *cert, util::SecureString("1234"), true}, {pdf, {}, {}, "r.pdf"});
    ASSERT_FALSE(refused);
    // The text says that the certificate's validity cannot be checked because neither OCSP nor CRL
    // could be reached.
    EXPECT_EQ(refused.error(), "Гэрчилгээний хүчинтэйг шалгах боломжгүй (OCSP/CRL холбогдсонгүй)");
    // Zero logins show the order: had the token been opened before the check, the count would be
    // 1.
    EXPECT_EQ(driver.count("Login"), 0);
}

}  // namespace
