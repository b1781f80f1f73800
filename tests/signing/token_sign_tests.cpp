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

// A fake token whose key object signs with the test PKI's user key, and that
// key's certificate; the driver's switches make it refuse ways of signing.
struct FakeKeyToken {
    FakeKeyToken() {
        EXPECT_EQ(kktest::create_object(token, {pkcs11::Attr::ulong(CKA_CLASS, CKO_PRIVATE_KEY),
                                                pkcs11::Attr::bytes(CKA_ID, id)}),
                  "");
        driver.set("sign_key", pki.key("user").string());
    }
    void set(const std::vector<std::pair<std::string, std::string>>& switches) {
        for (const auto& [key, value] : switches) driver.set(key, value);
        std::filesystem::remove(driver.path().string() + ".calls");
    }
    void clear(const std::vector<std::pair<std::string, std::string>>& switches) {
        for (const auto& [key, value] : switches) driver.set(key, "");
    }

    const kktest::Pki& pki = kktest::Pki::shared();
    kktest::TempDir dir;
    kktest::FakeDriver driver{dir / "libfake.so"};
    pkcs11::TokenInfo token{.label = "Fake token 0", .serial = "FAKE0000", .driver_path = driver.path().string()};
    const Bytes id{0x01};
    pkcs11::CertInfo cert = pkcs11::cert_info_from_der(0, pki.der_bytes("user"), id).value();
};

// Tokens that refuse one way of signing a ".p7s" (raw RSA over our digest,
// or multi-part signing) still sign it the next way, under one login.
TEST(TokenFileSigningFallback, RefusedWaysFallBackUnderOneLogin) {
    FakeKeyToken t;
    auto file = t.dir / "report.docx";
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
        t.set(c.switches);
        signing::TokenSigner signer(t.token, util::SecureString("1234"), t.cert);
        auto out = t.dir / "report.docx.p7s";
        auto r = signing::sign_detached(file.string(), signer, signing_test::user_chain(), out.string());
        t.clear(c.switches);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        auto verified = signing_test::openssl_verify(file, out);
        EXPECT_EQ(verified.exit_code, 0) << c.name << ": " << verified.output;
        EXPECT_EQ(t.driver.count("Login"), 1) << c.name;
        EXPECT_EQ(t.driver.count("SignUpdate") > 0, c.streamed) << c.name;
        EXPECT_EQ(t.driver.count("Sign"), c.sign_calls) << c.name;
    }

    // When every way is refused, the text is the last way's (the token hashing
    // the whole content in one call), still after one login; nothing is written.
    t.driver.set(no_raw, "0x68");
    t.driver.set("rv.SignInit.mech.0x40", "0x68");
    std::filesystem::remove(t.driver.path().string() + ".calls");
    std::filesystem::remove(t.dir / "report.docx.p7s");
    {
        // A signer holds its login until it is gone.
        signing::TokenSigner signer(t.token, util::SecureString("1234"), t.cert);
        auto r = signing::sign_detached(file.string(), signer, {}, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Function::SignInit: PKCS11 error: An attempt has been made to use a key for a cryptographic "
                             "purpose that the key's attributes are not set to allow it to do");
        EXPECT_EQ(t.driver.count("Login"), 1);
        EXPECT_EQ(t.driver.count("SignInit"), 3);
        EXPECT_FALSE(std::filesystem::exists(t.dir / "report.docx.p7s"));
    }

    signing::TokenSigner wrong_pin(t.token, util::SecureString("0000"), t.cert);
    EXPECT_EQ(signing::sign_detached(file.string(), wrong_pin, {}, std::nullopt).error(), "wrong_pin");
}

// The signer moves on to the next way only when the token refused the last
// one; any other failure ends the signing with its own text and kind.
TEST(TokenFileSigningFallback, FallsThroughOnlyOnARefusal) {
    FakeKeyToken t;
    const std::string content(3000, 'c');
    signing::Sha256 sha;
    sha.update(util::as_bytes(content));
    const Bytes digest = sha.finish();
    // A fresh reader of the content each time it is asked; the first one
    // fails when `first_fails` (its file was gone just then).
    auto source = [&](bool first_fails) -> signing::ContentSource {
        return [&, readable = !first_fails]() mutable -> signing::ChunkReader {
            const bool this_one = std::exchange(readable, true);
            return [&, this_one, at = std::size_t{0}](std::span<std::uint8_t> b) mutable -> util::Result<std::size_t> {
                if (!this_one) return util::fail(util::Kind::Io, "No such file or directory");
                const std::size_t n = std::min(b.size(), content.size() - at);
                std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(at), n, b.begin());
                at += n;
                return n;
            };
        };
    };
    const std::string no_raw = "rv.SignInit.mech.0x1", no_hashing = "rv.SignInit.mech.0x40";
    const std::string refusal = "Function::SignInit: PKCS11 error: An attempt has been made to use a key for a "
                                "cryptographic purpose that the key's attributes are not set to allow it to do";
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> switches;
        std::string pin;
        std::size_t digest_size;
        bool first_read_fails;
        util::Kind kind;  // of the failure; Other with an empty text for a signature
        std::string text;
        int sign_inits;  // the ways tried
    };
    for (const auto& c : std::vector<Case>{
             {"raw RSA refused, the token hashes the content", {{no_raw, "0x68"}}, "1234", 32, false, util::Kind::Other,
              "", 2},
             {"raw RSA refused, the content cannot be read", {{no_raw, "0x68"}}, "1234", 32, true, util::Kind::Io,
              "No such file or directory", 2},
             {"not a SHA-256 digest", {}, "1234", 31, false, util::Kind::Other,
              "sign digest: expected a 32-byte SHA-256 digest", 0},
             {"every way refused", {{no_raw, "0x68"}, {no_hashing, "0x68"}}, "1234", 32, false,
              util::Kind::MechanismRefused, refusal, 3},
             {"the PIN is refused", {}, "0000", 32, false, util::Kind::WrongPin, "wrong_pin", 0},
         }) {
        SCOPED_TRACE(c.name);
        t.set(c.switches);
        signing::TokenSigner signer(t.token, util::SecureString(c.pin), t.cert);
        auto signature =
            signer.sign_content(signing::ByteView(digest).first(c.digest_size), source(c.first_read_fails));
        t.clear(c.switches);
        if (c.text.empty()) {
            ASSERT_TRUE(signature) << signature.error();
            EXPECT_TRUE(signing::check_signature(t.pki.der_bytes("user"), digest, *signature));
        } else {
            ASSERT_FALSE(signature);
            EXPECT_EQ(signature.error().kind(), c.kind);
            EXPECT_EQ(signature.error(), c.text);
        }
        EXPECT_EQ(t.driver.count("SignInit"), c.sign_inits);
    }
}

}  // namespace
