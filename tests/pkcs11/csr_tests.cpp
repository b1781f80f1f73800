/*
 * Checks the hand-built certification request from both sides: openssl must accept and verify a
 * signed one, and chosen byte runs must appear in the encoding. A local RSA key stands where a
 * token would, giving modulus and exponent to request_info and then signing the bytes that come
 * back. request joins those bytes with the signature and pem wraps the result, so the signature
 * has to cover exactly what request_info returned.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

#include "pkcs11/csr.hpp"
#include "util/der_writer.hpp"
#include "test_support.hpp"

namespace {

using util::Bytes;

struct RsaKey {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), EVP_PKEY_free};

    // OpenSSL allocates the BIGNUM because bn starts as null, so it is freed here. The result is
    // big-endian without leading zeros.
    Bytes param(const char* name) const {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key.get(), name, &bn);
        Bytes out(BN_num_bytes(bn));
        BN_bn2bin(bn, out.data());
        BN_free(bn);
        return out;
    }
    Bytes sign(const Bytes& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
        std::size_t len = 0;
        // The first call, with no buffer, only reports the largest signature size; the second one
        // signs and sets the real length.
        EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size());
        Bytes sig(len);
        EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size());
        sig.resize(len);
        return sig;
    }
};

bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(CertificationRequest, SignedRequestPassesOpensslVerifyWithItsCommonName) {
    RsaKey key;
    kktest::TempDir dir;
    for (std::string cn : {"Test User", "Бат-Эрдэнэ Дорж", ""}) {
        auto info = pkcs11::csr::request_info(cn, key.param(OSSL_PKEY_PARAM_RSA_N), key.param(OSSL_PKEY_PARAM_RSA_E));
        auto pem = pkcs11::csr::pem("CERTIFICATE REQUEST", pkcs11::csr::request(info, key.sign(info)));
        kktest::write_file(dir / "req.pem", pem);
        auto out = kktest::run_ok({"openssl", "req", "-in", (dir / "req.pem").string(), "-verify", "-noout",
                                   "-subject", "-nameopt", "utf8,sep_multiline"});
        EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
        // With an empty name only the signature check applies.
        if (!cn.empty()) {
            EXPECT_NE(out.find("CN=" + cn), std::string::npos) << out;
        }
    }
}

TEST(CertificationRequest, EncodesKeyAndNameAsTheTokenGivesThem) {
    RsaKey key;
    auto modulus = key.param(OSSL_PKEY_PARAM_RSA_N);
    ASSERT_EQ(modulus.size(), 256u);
    // The top bit is set, so DER needs a zero byte in front to keep the number positive.
    ASSERT_GE(modulus[0], 0x80);
    // A 2048-bit modulus gets its positive-sign zero byte; a padded exponent loses its zero.
    auto info = pkcs11::csr::request_info("x", modulus, Bytes{0x00, 0x01, 0x00, 0x01});
    // The length 01 01 is 257: one sign byte plus the 256 modulus bytes.
    EXPECT_TRUE(contains(info, util::der::concat({Bytes{0x02, 0x82, 0x01, 0x01, 0x00}, modulus})));
    // The padded exponent shrinks to three bytes, and A0 00 right after the key is the empty
    // attribute set.
    EXPECT_TRUE(contains(info, Bytes{0x02, 0x03, 0x01, 0x00, 0x01, 0xA0, 0x00}));
    // The outer SEQUENCE header takes four bytes (30 82 and two length bytes), so the version
    // starts at offset 4.
    EXPECT_EQ(Bytes(info.begin() + 4, info.begin() + 7), (Bytes{0x02, 0x01, 0x00}));  // version 0

    struct Case {
        std::size_t length;
        Bytes header;
    };
    // Covers the DER length forms: up to 127 fits one byte, 130 needs 81 82, and 300 needs 82 01
    // 2C (256 + 44).
    for (const auto& c : std::vector<Case>{{0, {0x0C, 0x00}}, {127, {0x0C, 0x7F}}, {130, {0x0C, 0x81, 0x82}},
                                           {300, {0x0C, 0x82, 0x01, 0x2C}}}) {
        std::string cn(c.length, 'a');
        auto with_cn = pkcs11::csr::request_info(cn, modulus, Bytes{0x01, 0x00, 0x01});
        auto expected = util::der::concat({Bytes{0x06, 0x03, 0x55, 0x04, 0x03}, c.header, util::as_bytes(cn)});
        EXPECT_TRUE(contains(with_cn, expected)) << c.length;
    }
}

TEST(CertificationRequest, PemLines) {
    struct Case {
        std::size_t der_length;
        std::vector<std::size_t> line_lengths;
    };
    // 690 bytes make 230 groups of 4 characters, 920 in all: 14 lines of 64 and one of 24. 48
    // bytes fill one line exactly and must not add an empty one.
    for (const auto& c : std::vector<Case>{{690, std::vector<std::size_t>(14, 64)}, {48, {64}}, {3, {4}}}) {
        auto lines = c.line_lengths;
        if (c.der_length == 690) lines.push_back(24);
        auto pem = pkcs11::csr::pem("CERTIFICATE REQUEST", Bytes(c.der_length, 0x5a));
        std::vector<std::string> got;
        for (std::size_t at = 0; at < pem.size();) {
            auto nl = pem.find('\n', at);
            ASSERT_NE(nl, std::string::npos);
            got.push_back(pem.substr(at, nl - at));
            at = nl + 1;
        }
        EXPECT_EQ(got.front(), "-----BEGIN CERTIFICATE REQUEST-----");
        EXPECT_EQ(got.back(), "-----END CERTIFICATE REQUEST-----");
        ASSERT_EQ(got.size(), lines.size() + 2);
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(got[i + 1].size(), lines[i]) << i;
    }
}

}  // namespace
