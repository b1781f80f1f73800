// File signing with the key on a real (SoftHSM) token, as the application does it.
#include <gtest/gtest.h>

#include "config/install_settings.hpp"
#include "pdf_fixtures.hpp"
#include "pkcs11/cert_info.hpp"
#include "pkcs11/types.hpp"
#include "signing/cms.hpp"
#include "signing/sign_file.hpp"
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

}  // namespace
