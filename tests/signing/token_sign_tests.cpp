// File signing with the key on a real (SoftHSM) token, as the application does it.
#include <gtest/gtest.h>

#include "config/install_settings.hpp"
#include "driver_peers.hpp"
#include "pdf_fixtures.hpp"
#include "pkcs11/cert_info.hpp"
#include "pkcs11/types.hpp"
#include "signing/cms.hpp"
#include "signing/digest.hpp"
#include "signing/sign_file.hpp"
#include "signing/token_signer.hpp"
#include "signing/verify.hpp"
#include "signing_fixture.hpp"
#include "soft_token.hpp"
#include "test_support.hpp"

namespace {

using util::Bytes;

class TokenFileSigning : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& pki = kktest::Pki::shared();
        config::InstallSettings settings;
        settings.trusted_cas = pki.trusted_cas();
        config::set_installed(settings);

        soft.import_user("01");
        // A second key on the same token, to be picked by mistake.
        soft.hsm.import_key_and_cert(token.label, pki.key("ocsp"), pki.pem("ocsp"), "02", "responder");

        auto info = pkcs11::cert_info_from_der(0, pki.der_bytes("user"), Bytes{0x01});
        ASSERT_TRUE(info) << info.error();
        cert = *info;
        file = dir / "contract.odt";
        kktest::write_file(file, std::string(300000, 'q') + "end");
    }

    kktest::SoftToken soft{"kk-sign"};
    kktest::TempDir dir;
    const pkcs11::TokenInfo& token = soft.token;
    pkcs11::CertInfo cert;
    kktest::fs::path file;
    const util::SecureString pin{kktest::SoftHsm::kUserPin};
};

TEST_F(TokenFileSigning, P7sWithItsChainVerifiesAndMatchesTheKeyFilesByteForByte) {
    auto r = signing::sign_file(file.string(), token, pin, cert, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output_path, file.string() + ".p7s");
    EXPECT_EQ(r->algorithm, "SHA256withRSA");
    auto ossl = signing_test::openssl_verify(file, r->output_path);
    EXPECT_EQ(ossl.exit_code, 0) << ossl.output;
    EXPECT_TRUE(signing::verify_file(file, r->output_path));

    // PKCS#1 v1.5 is deterministic: the token's signature over a digest made
    // here is the one the key file gives.
    auto key = signing_test::pki_signer();
    auto same = signing::sign_detached(file.string(), key, signing_test::user_chain(), (dir / "key.p7s").string());
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(kktest::read_bytes(r->output_path), kktest::read_bytes(dir / "key.p7s"));
}

// A ".pdf" path in any letter case becomes a signed PDF, not a ".p7s".
TEST_F(TokenFileSigning, PdfPathsAreHandedToPdfSigning) {
    auto pdf = dir / "Scan.PDF";
    kktest::write_file(pdf, pdftest::document(1));
    auto r = signing::sign_file(pdf.string(), token, pin, cert, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->algorithm, "SHA256withRSA (PAdES)");
    EXPECT_EQ(r->output_path, (dir / "Scan_signed.pdf").string());
    EXPECT_FALSE(kktest::fs::exists(pdf.string() + ".p7s"));
    auto report = pdftest::pdfsig(r->output_path);
    EXPECT_EQ(report.valid, 1) << report.text;
}

TEST_F(TokenFileSigning, WrongKeyOrPinWritesNothing) {
    struct Case {
        std::string name;
        Bytes key_id;
        std::string label;
        std::string pin;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             // The record names the other key: by id, or (no id) by a label they share.
             {"key id of another key", {0x02}, "Test User", kktest::SoftHsm::kUserPin, std::string(signing::kWrongKeyText)},
             {"label of another key", {}, "responder", kktest::SoftHsm::kUserPin, std::string(signing::kWrongKeyText)},
             {"wrong PIN", {0x01}, "Test User", "0000", "wrong_pin"},
         }) {
        pkcs11::CertInfo record = cert;
        record.key_id = c.key_id;
        record.label = c.label;
        auto out = dir / "out.p7s";
        auto r = signing::sign_file(file.string(), token, util::SecureString(c.pin), record, std::nullopt,
                                    std::nullopt, out.string());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_FALSE(kktest::fs::exists(out)) << c.name;
    }
}

// Tokens that refuse one way of signing a ".p7s" (raw RSA over our digest,
// or multi-part signing) still sign it the next way, under one login.
TEST(TokenFileSigningFallback, RefusedWaysFallBackUnderOneLogin) {
    const auto& pki = kktest::Pki::shared();
    kktest::TempDir dir;
    kktest::FakeDriver driver(dir / "libfake.so");
    pkcs11::TokenInfo token{.label = "Fake token 0", .serial = "FAKE0000", .driver_path = driver.path().string()};
    const Bytes id{0x01};
    ASSERT_EQ(kktest::create_object(token, {pkcs11::Attr::ulong(CKA_CLASS, CKO_PRIVATE_KEY),
                                            pkcs11::Attr::bytes(CKA_ID, id)}),
              "");
    driver.set("sign_key", pki.key("user").string());
    auto cert = pkcs11::cert_info_from_der(0, pki.der_bytes("user"), id);
    ASSERT_TRUE(cert) << cert.error();
    auto file = dir / "report.docx";
    kktest::write_file(file, std::string(2 * signing::FileReader::kChunk + 77, 'r'));

    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> switches;
        bool streamed;   // C_SignUpdate was called
        int sign_calls;  // C_Sign calls: two per one-call signature, one per failure there
    };
    const std::string no_raw = "rv.SignInit.mech.0x1";
    for (const auto& c : std::vector<Case>{
             {"raw RSA allowed", {}, false, 2},
             {"raw RSA not permitted for the key", {{no_raw, "0x68"}}, true, 0},
             {"raw RSA fails at C_Sign", {{"rv.Sign.mech.0x1", "0x6"}}, true, 1},
             {"raw RSA parameters refused, no multi-part signing", {{no_raw, "0x71"}, {"rv.SignUpdate", "0x54"}}, true,
              2},
             {"raw RSA fails at C_Sign, multi-part fails at the end",
              {{"rv.Sign.mech.0x1", "0x6"}, {"rv.SignFinal", "0x30"}},
              true,
              3},
         }) {
        for (const auto& [key, value] : c.switches) driver.set(key, value);
        std::filesystem::remove(driver.path().string() + ".calls");
        signing::TokenSigner signer(token, util::SecureString("1234"), *cert);
        auto out = dir / "report.docx.p7s";
        auto r = signing::sign_detached(file.string(), signer, signing_test::user_chain(), out.string());
        for (const auto& [key, value] : c.switches) driver.set(key, "");
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        auto verified = signing_test::openssl_verify(file, out);
        EXPECT_EQ(verified.exit_code, 0) << c.name << ": " << verified.output;
        EXPECT_EQ(driver.count("Login"), 1) << c.name;
        EXPECT_EQ(driver.count("SignUpdate") > 0, c.streamed) << c.name;
        EXPECT_EQ(driver.count("Sign"), c.sign_calls) << c.name;
    }

    // When every way is refused, the text is the last way's (the token hashing
    // the whole content in one call), still after one login; nothing is written.
    driver.set(no_raw, "0x68");
    driver.set("rv.SignInit.mech.0x40", "0x68");
    std::filesystem::remove(driver.path().string() + ".calls");
    std::filesystem::remove(dir / "report.docx.p7s");
    signing::TokenSigner signer(token, util::SecureString("1234"), *cert);
    auto r = signing::sign_detached(file.string(), signer, {}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Function::SignInit: PKCS11 error: An attempt has been made to use a key for a cryptographic "
                         "purpose that the key's attributes are not set to allow it to do");
    EXPECT_EQ(driver.count("Login"), 1);
    EXPECT_EQ(driver.count("SignInit"), 3);
    EXPECT_FALSE(std::filesystem::exists(dir / "report.docx.p7s"));

    signing::TokenSigner wrong_pin(token, util::SecureString("0000"), *cert);
    EXPECT_EQ(signing::sign_detached(file.string(), wrong_pin, {}, std::nullopt).error(), "wrong_pin");
}

}  // namespace
