#pragma once
// Data handed back to a portal encrypted for a recipient certificate:
//  - the RSA key wrap (RSAES-PKCS1-v1_5 under the certificate's public key),
//  - the AES-128-CBC reply cipher of the "encryptupload" replies,
//  - the ".enc" envelope of uploaded tender documents:
//      L (u32 LE) | 32 (u32 LE) | wrapped content key (L bytes) | IV (32) |
//      Rijndael-256-CBC ciphertext of the data with 1..32 padding.
// Keys, IVs and padding come fresh from OpenSSL's RAND_bytes on every call.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>

#include "util/encoding.hpp"
#include "util/result.hpp"
#include "ws_codec/rijndael256.hpp"

namespace ws_server {

struct AesReplyCipher {
    util::Bytes ciphertext;  // without the IV
    std::array<std::uint8_t, 16> key;
    std::array<std::uint8_t, 16> iv;
};

// AES-128-CBC with PKCS#7 padding under a fresh key and IV.
AesReplyCipher aes128_cbc_encrypt(std::span<const std::uint8_t> data);

// RSAES-PKCS1-v1_5 encryption under the public key of a DER certificate; the
// result has the modulus length. Failures: "parse cert: {}", "rsa key: {}",
// "RSA encrypt: {}" (the message is longer than k - 11 bytes, for one).
util::Result<util::Bytes> rsa_encrypt_with_cert(std::span<const std::uint8_t> data,
                                                std::span<const std::uint8_t> certificate);

// The whole ".enc" envelope of `data` in memory; fails with the key wrap's texts.
util::Result<util::Bytes> build_enc(std::span<const std::uint8_t> data, std::span<const std::uint8_t> certificate);

// The same envelope piece by piece, for documents too large to hold twice:
// the header first, then the ciphertext of each piece of data, then the last
// padded block. The bytes are those build_enc would make with the same key.
class EncStream {
public:
    static util::Result<EncStream> open(std::span<const std::uint8_t> certificate);

    // Length fields, wrapped key and IV: everything before the ciphertext.
    const util::Bytes& header() const { return header_; }
    void update(std::span<const std::uint8_t> data, util::Bytes& out) { cipher_->update(data, out); }
    void finish(util::Bytes& out) { cipher_->finish(out); }

private:
    EncStream(std::unique_ptr<Rijndael256CbcEncryptor> cipher, util::Bytes header)
        : cipher_(std::move(cipher)), header_(std::move(header)) {}
    std::unique_ptr<Rijndael256CbcEncryptor> cipher_;
    util::Bytes header_;
};

// Reads `data` to its end and writes its envelope to `out`, holding one chunk
// at a time. Failures: the key wrap's texts, "read failed", "write failed".
util::Status build_enc_stream(std::istream& data, std::ostream& out, std::span<const std::uint8_t> certificate);

}  // namespace ws_server
