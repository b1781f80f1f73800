// Signing with the key on a token: the ways of signing a ".p7s" under one login.
#include <gtest/gtest.h>

#include "driver_peers.hpp"
#include "pkcs11/cert_info.hpp"
#include "pkcs11/types.hpp"
#include "signing/cms.hpp"
#include "signing/digest.hpp"
#include "signing/sign_file.hpp"
#include "signing/token_signer.hpp"
#include "signing_fixture.hpp"
#include "soft_token.hpp"
#include "test_support.hpp"

namespace {

using util::Bytes;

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
    {
        // A signer holds its login until it is gone.
        signing::TokenSigner signer(token, util::SecureString("1234"), *cert);
        auto r = signing::sign_detached(file.string(), signer, {}, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Function::SignInit: PKCS11 error: An attempt has been made to use a key for a cryptographic "
                             "purpose that the key's attributes are not set to allow it to do");
        EXPECT_EQ(driver.count("Login"), 1);
        EXPECT_EQ(driver.count("SignInit"), 3);
        EXPECT_FALSE(std::filesystem::exists(dir / "report.docx.p7s"));
    }

    signing::TokenSigner wrong_pin(token, util::SecureString("0000"), *cert);
    EXPECT_EQ(signing::sign_detached(file.string(), wrong_pin, {}, std::nullopt).error(), "wrong_pin");
}

}  // namespace
