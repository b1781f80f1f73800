/*
 * Encrypts data for the holder of a certificate, either as a short RSA message or as an envelope
 * whose content key is wrapped with RSA, and also makes AES replies that carry their own fresh
 * key. EncStream::open builds the header and the encryptor together, and both envelope builders
 * then emit the header, feed the data through update and call finish once. Certificate, key wrap
 * and stream trouble comes back as an error, while a failing random source or AES call ends the
 * process.
 */
#include "ws_codec/envelope.hpp"

#include <cstdio>
#include <cstdlib>
#include <istream>
#include <ostream>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "revocation/x509.hpp"
#include "util/certificate.hpp"

namespace ws_server {
namespace {

using CipherCtxPtr = util::OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using PkeyCtxPtr = util::OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// Keys must never come from anything weaker than the system's secure source,
// and AES only fails when memory runs out; there is no safe way on from
// either, so the process stops.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "[WS] %s: %s\n", what, revocation::openssl_error("no detail").c_str());
    std::abort();
}

void fill_random(std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) fatal("random source failed");
}

// Shifting out the low byte first fixes the order whatever the host's own is: 256 becomes 00 01 00
// 00.
void put_u32_le(util::Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

util::Result<util::PkeyPtr> rsa_public_key(std::span<const std::uint8_t> certificate) {
    auto cert = util::decode_certificate(certificate);
    if (!cert) return util::fail(cert.error().context("parse cert"));
    // X509_get_pubkey hands over a reference of its own, which the smart pointer releases, so the
    // key outlives the certificate object.
    util::PkeyPtr key(X509_get_pubkey(cert->get()));
    if (!key) return util::fail("rsa key: " + revocation::openssl_error("undecodable public key"));
    // The type is checked before any padding is set, so an EC certificate is reported by its key
    // type instead of by a vague encryption error.
    int type = EVP_PKEY_get_base_id(key.get());
    if (type != EVP_PKEY_RSA) {
        const char* name = OBJ_nid2ln(type);
        return util::fail(std::string("rsa key: not an RSA public key (") + (name ? name : "unknown type") + ")");
    }
    return key;
}

}  // namespace

AesReplyCipher aes128_cbc_encrypt(std::span<const std::uint8_t> data) {
    AesReplyCipher r;
    fill_random(r.key);
    fill_random(r.iv);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // PKCS#7 adds at least one byte, so a whole extra block is needed when the data already fills
    // its blocks: 15 bytes give 16, 16 give 32 and none give 16.
    r.ciphertext.resize((data.size() / 16 + 1) * 16);
    int head = 0, tail = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, r.key.data(), r.iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), r.ciphertext.data(), &head, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), r.ciphertext.data() + head, &tail) != 1)
        fatal("AES-128-CBC failed");
    r.ciphertext.resize(static_cast<std::size_t>(head + tail));
    return r;
}

util::Result<util::Bytes> rsa_encrypt_with_cert(std::span<const std::uint8_t> data,
                                                std::span<const std::uint8_t> certificate) {
    auto key = rsa_public_key(certificate);
    if (!key) return util::fail(key.error());
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
    // The first EVP_PKEY_encrypt call has no output buffer and only asks how much room is needed;
    // the second encrypts and sets `length` to the bytes really written, to which the buffer is
    // then cut.
    std::size_t length = 0;
    // OpenSSL draws the padding from RAND_bytes and draws again for zero bytes.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
        return util::fail("RSA encrypt: " + revocation::openssl_error("not accepted"));
    util::Bytes out(length);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, data.data(), data.size()) != 1)
        return util::fail("RSA encrypt: " + revocation::openssl_error("not accepted"));
    out.resize(length);
    return out;
}

// The key is wrapped before anything else is built, so an unusable certificate fails before any
// output exists. The local copy of the key is wiped on both ways out, and on success only after
// the encryptor has been constructed from it.
util::Result<EncStream> EncStream::open(std::span<const std::uint8_t> certificate) {
    Rijndael256Key key;
    Rijndael256Iv iv;
    fill_random(key);
    fill_random(iv);
    auto wrapped = rsa_encrypt_with_cert(key, certificate);
    if (!wrapped) {
        OPENSSL_cleanse(key.data(), key.size());
        return util::fail(wrapped.error());
    }
    util::Bytes header;
    // The 8 covers the two length fields: a 2048-bit RSA key wraps to 256 bytes, so the header
    // takes 8 + 256 + 32 = 296.
    header.reserve(8 + wrapped->size() + iv.size());
    put_u32_le(header, static_cast<std::uint32_t>(wrapped->size()));
    put_u32_le(header, static_cast<std::uint32_t>(iv.size()));
    header.insert(header.end(), wrapped->begin(), wrapped->end());
    header.insert(header.end(), iv.begin(), iv.end());
    auto cipher = std::make_unique<Rijndael256CbcEncryptor>(key, iv);
    OPENSSL_cleanse(key.data(), key.size());
    return EncStream(std::move(cipher), std::move(header));
}

util::Result<util::Bytes> build_enc(std::span<const std::uint8_t> data, std::span<const std::uint8_t> certificate) {
    auto stream = EncStream::open(certificate);
    if (!stream) return util::fail(stream.error());
    util::Bytes out;
    out.reserve(stream->header().size() + Rijndael256CbcEncryptor::padded_length(data.size()));
    // The header has to be in place before update, which appends the ciphertext behind it.
    out.assign(stream->header().begin(), stream->header().end());
    stream->update(data, out);
    stream->finish(out);
    return out;
}

// A failure after the header has been written leaves a truncated envelope in `out`, which the
// caller must not use.
util::Status build_enc_stream(std::istream& data, std::ostream& out, std::span<const std::uint8_t> certificate) {
    auto stream = EncStream::open(certificate);
    if (!stream) return util::fail(stream.error());
    constexpr std::size_t kChunk = 1 << 20;
    util::Bytes in(kChunk), piece;
    piece.reserve(kChunk + kRijndael256Block);
    auto write = [&out](const util::Bytes& bytes) {
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(out);
    };
    if (!write(stream->header())) return util::fail("write failed");
    // A short read sets eof, and its bytes still count through gcount. When the data is exactly
    // one chunk long, the first read does not reach eof; a second one yields 0 bytes and only then
    // does finish add the padding block.
    for (bool done = false; !done;) {
        data.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
        if (data.bad()) return util::fail("read failed");
        done = data.eof();
        piece.clear();
        stream->update(std::span(in).first(static_cast<std::size_t>(data.gcount())), piece);
        if (done) stream->finish(piece);
        if (!write(piece)) return util::fail("write failed");
    }
    // Buffered bytes may fail to be written only now, so success is not reported before the flush.
    if (!out.flush()) return util::fail("write failed");
    return {};
}

}  // namespace ws_server
