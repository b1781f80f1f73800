/*
 * Encrypts with the ws_server functions and opens the results with openssl and libmcrypt, so a
 * mistake shared by our own encryption and decryption cannot hide. The shared test certificate
 * "user" is the recipient, and its private key lets openssl unwrap the content key. An envelope is
 * two little-endian 32-bit lengths, the wrapped key, a 32-byte IV and the body in 32-byte blocks;
 * open_envelope checks this layout as it decrypts. The in-memory and the streaming builder are
 * held to the same size formula and the same way of opening.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "mcrypt_oracle.hpp"
#include "test_support.hpp"
#include "util/json_compact.hpp"
#include "ws_codec/envelope.hpp"

namespace {

using kktest::Pki;
using kktest::TempDir;
using util::Bytes;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A fixed seed gives the same bytes on each run, so a failure can be repeated. The cast keeps the
// low eight bits of each number.
Bytes pseudo_random(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

using kktest::open_envelope;
using kktest::openssl_unwrap;
using kktest::u32_le;

// Makes a certificate that parses well but holds no RSA key, which takes the key wrap past its
// parsing step to the next failure.
Bytes ec_certificate(const TempDir& dir) {
    kktest::run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", (dir / "ec.key").string(), "-subj", "/CN=EC recipient", "-days", "1", "-outform",
                    "DER", "-out", (dir / "ec.der").string()});
    return kktest::read_bytes(dir / "ec.der");
}

TEST(Envelope, OpensWithOpensslAndLibmcryptAndHasTheLayout) {
    Bytes cert = Pki::shared().der_bytes("user");
    // 0 and 32 are whole numbers of blocks and still gain a full block of padding; 1 and 33 fall
    // just past a block boundary.
    for (std::size_t length : {0, 1, 32, 33, 70000}) {
        Bytes data = pseudo_random(length, static_cast<unsigned>(length));
        auto enc = ws_server::build_enc(data, cert);
        ASSERT_TRUE(enc) << enc.error();
        // 2048-bit key: L = 256 (00 01 00 00), then 32 (20 00 00 00), IV at 264.
        EXPECT_EQ(util::hex_lower(std::span(*enc).first(8)), "0001000020000000");
        // 40 is the 8-byte header plus the 32-byte IV, and 256 the wrapped key. For 33 bytes the
        // body is (33 / 32 + 1) * 32 = 64, which makes 360 in all.
        EXPECT_EQ(enc->size(), 40 + 256 + (length / 32 + 1) * 32) << length;
        EXPECT_EQ(open_envelope(*enc), data) << length;
    }
}

TEST(Envelope, EveryEnvelopeHasFreshKeyIvAndPadding) {
    Bytes cert = Pki::shared().der_bytes("user"), data(64, 'x');
    auto a = ws_server::build_enc(data, cert), b = ws_server::build_enc(data, cert);
    ASSERT_TRUE(a && b);
    auto part = [](const Bytes& e, std::size_t at, std::size_t n) { return Bytes(e.begin() + at, e.begin() + at + n); };
    // The first eight bytes hold the two lengths, which depend on the key sizes and not on chance,
    // so they must agree.
    EXPECT_EQ(part(*a, 0, 8), part(*b, 0, 8));
    EXPECT_NE(part(*a, 8, 256), part(*b, 8, 256));   // wrapped key
    EXPECT_NE(part(*a, 264, 32), part(*b, 264, 32));  // IV
    // The body starts at 8 + 256 + 32 = 296, and 64 bytes of data pad to 96.
    EXPECT_NE(part(*a, 296, 96), part(*b, 296, 96));  // ciphertext
}

TEST(Envelope, StreamedEnvelopeOpensLikeTheInMemoryOne) {
    Bytes cert = Pki::shared().der_bytes("user");
    Bytes data = pseudo_random(3 * (1 << 20) + 5, 7);  // several chunks and a partial block
    std::istringstream in(text_of(data));
    std::ostringstream out;
    ASSERT_TRUE(ws_server::build_enc_stream(in, out, cert));
    std::string streamed = out.str();
    // The data is 98304 full blocks and 5 bytes, so the body has 98305 blocks. Padding added per
    // chunk instead of once at the end would break this size.
    EXPECT_EQ(streamed.size(), 40 + 256 + (data.size() / 32 + 1) * 32);
    EXPECT_EQ(open_envelope(Bytes(streamed.begin(), streamed.end())), data);

    // An empty stream is valid input: its envelope has a body of one block, all padding.
    std::istringstream empty;
    std::ostringstream empty_out;
    ASSERT_TRUE(ws_server::build_enc_stream(empty, empty_out, cert));
    std::string empty_enc = empty_out.str();
    EXPECT_EQ(open_envelope(Bytes(empty_enc.begin(), empty_enc.end())), Bytes{});
}

// Callers can tell the failed step by the start of the error text, so the prefixes are fixed here
// for both builders.
TEST(Envelope, KeyWrapFailuresCarryTheirPrefixes) {
    TempDir dir;
    Bytes data(10, 1);
    auto not_cert = ws_server::build_enc(data, util::as_bytes("not a certificate"));
    ASSERT_FALSE(not_cert);
    EXPECT_TRUE(not_cert.error().starts_with("parse cert: ")) << not_cert.error();

    auto ec = ws_server::build_enc(data, ec_certificate(dir));
    ASSERT_FALSE(ec);
    EXPECT_TRUE(ec.error().starts_with("rsa key: ")) << ec.error();

    std::istringstream in("x");
    std::ostringstream out;
    auto streamed = ws_server::build_enc_stream(in, out, util::as_bytes("junk"));
    ASSERT_FALSE(streamed);
    EXPECT_TRUE(streamed.error().starts_with("parse cert: "));
}

TEST(RsaWrap, TakesUpToModulusLessElevenBytes) {
    TempDir dir;
    Bytes cert = Pki::shared().der_bytes("user");
    // PKCS#1 v1.5 padding takes at least 11 bytes of the 256-byte modulus, which leaves 245 for
    // the message. The byte added further down makes it 246 and must fail.
    Bytes message = pseudo_random(245, 8);
    auto wrapped = ws_server::rsa_encrypt_with_cert(message, cert);
    ASSERT_TRUE(wrapped) << wrapped.error();
    EXPECT_EQ(wrapped->size(), 256u);
    EXPECT_EQ(openssl_unwrap(dir, *wrapped), message);

    message.push_back(0);
    auto too_long = ws_server::rsa_encrypt_with_cert(message, cert);
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(too_long.error().starts_with("RSA encrypt: ")) << too_long.error();
    // The text has to go on after the prefix, so that the cause is not lost.
    EXPECT_GT(too_long.error().size(), std::string("RSA encrypt: ").size());
}

// An "encryptupload" reply as a recipient opens it: "meta" unwrapped by
// openssl pkeyutl into IV then key, "cipher" decrypted by openssl enc.
TEST(AesReplyCipher, EncryptUploadReplyOpensWithOpenssl) {
    Bytes cert = Pki::shared().der_bytes("user");
    // An empty text, exactly one block and a JSON reply with an escaped line break. The first two
    // encrypt to 16 and 32 bytes, since padding is added even to a full block.
    for (std::string p : {std::string(), std::string(16, 'a'),
                          util::write_compact(nlohmann::json{{"data", "x\ny"}, {"sn", "0A1B"}, {"keyID", ""}})}) {
        TempDir dir;
        auto sealed = ws_server::aes128_cbc_encrypt(util::as_bytes(p));
        EXPECT_EQ(sealed.ciphertext.size(), (p.size() / 16 + 1) * 16);
        // The order is part of the format: the IV fills bytes 0 to 15 and the key bytes 16 to 31.
        // The openssl call below takes them apart the same way.
        Bytes iv_and_key(32);
        std::copy(sealed.iv.begin(), sealed.iv.end(), iv_and_key.begin());
        std::copy(sealed.key.begin(), sealed.key.end(), iv_and_key.begin() + 16);
        auto meta = ws_server::rsa_encrypt_with_cert(iv_and_key, cert);
        ASSERT_TRUE(meta);

        kktest::write_file(dir / "meta.b64", util::base64_encode(*meta));
        kktest::write_file(dir / "cipher.b64", util::base64_encode(sealed.ciphertext));
        // The option -A makes openssl read the base64 as a single line, however long it is.
        for (const char* f : {"meta", "cipher"})
            kktest::run_ok({"openssl", "base64", "-d", "-A", "-in", (dir / (std::string(f) + ".b64")).string(),
                            "-out", (dir / f).string()});
        kktest::run_ok({"openssl", "pkeyutl", "-decrypt", "-inkey", Pki::shared().key("user").string(), "-in",
                        (dir / "meta").string(), "-out", (dir / "iv_key").string()});
        Bytes unwrapped = kktest::read_bytes(dir / "iv_key");
        ASSERT_EQ(unwrapped.size(), 32u);
        kktest::run_ok({"openssl", "enc", "-d", "-aes-128-cbc", "-K", util::hex_lower(std::span(unwrapped).subspan(16)),
                        "-iv", util::hex_lower(std::span(unwrapped).first(16)), "-in", (dir / "cipher").string(),
                        "-out", (dir / "plain").string()});
        // openssl enc removes the padding itself, so the file must equal the text exactly.
        EXPECT_EQ(kktest::read_file(dir / "plain"), p);
    }
}

}  // namespace
