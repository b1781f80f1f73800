#pragma once
// Signing with the RSA private key that belongs to a certificate on a token
// (SHA-256 with RSA, PKCS#1 v1.5). Each call finds the token, logs in, finds
// the key by the certificate's key id (else by its label), signs and closes.
#include <cstddef>
#include <functional>
#include <span>

#include "pkcs11/cert_info.hpp"
#include "pkcs11/login.hpp"
#include "pkcs11/session.hpp"
#include "pkcs11/types.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"
#include "util/secure_buffer.hpp"

namespace pkcs11 {

// The token hashes and signs the data in one C_Sign call (CKM_SHA256_RSA_PKCS).
util::Result<util::Bytes> sign_data(const TokenInfo& token, const util::SecureString& pin, const CertInfo& cert,
                                    std::span<const std::uint8_t> data);

// Content too large to hold in memory: the token hashes it as it comes, in
// C_SignUpdate parts. `read` fills the buffer it is given and answers how many
// bytes it put there (0 at the end) or an error text, which ends the signing.
// The signature is the same as sign_data's over the whole content.
using ChunkReader = std::function<util::Result<std::size_t>(std::span<std::uint8_t>)>;
util::Result<util::Bytes> sign_stream(const TokenInfo& token, const util::SecureString& pin, const CertInfo& cert,
                                      const ChunkReader& read);

// A SHA-256 digest computed by the caller (32 bytes): the token signs its
// DigestInfo with raw PKCS#1 v1.5 (CKM_RSA_PKCS). Same signature again.
util::Result<util::Bytes> sign_digest(const TokenInfo& token, const util::SecureString& pin, const CertInfo& cert,
                                      std::span<const std::uint8_t> sha256);

// One login on the token with the certificate's private key found, for a
// caller that tries several ways of signing under that one login.
class KeySession {
public:
    // Errors: the login's texts ("wrong_pin", ...), the key search's texts.
    static util::Result<KeySession> open(const TokenInfo& token, const util::SecureString& pin, const CertInfo& cert);

    // As sign_digest, sign_stream and sign_data above. A PKCS#11 error of
    // C_SignInit, C_Sign, C_SignUpdate or C_SignFinal is of kind
    // MechanismRefused: the token refused this way of signing, and another
    // may still work. A failure to read the content keeps its own kind.
    util::Result<util::Bytes> sign_digest(std::span<const std::uint8_t> sha256) const;
    util::Result<util::Bytes> sign_stream(const ChunkReader& read) const;
    util::Result<util::Bytes> sign_data(std::span<const std::uint8_t> data) const;

private:
    KeySession(TokenLogin login, CK_OBJECT_HANDLE key) : login_(std::move(login)), key_(key) {}
    TokenLogin login_;
    CK_OBJECT_HANDLE key_;
};

// C_SignInit with `mechanism` on `key`, then C_Sign once for the length and
// once into a buffer of that length; the error is the driver error's text.
util::Result<util::Bytes> sign_with_key(const Session& session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                                        std::span<const std::uint8_t> data);

// The first private key whose CKA_LABEL equals `label`; "Private key not found"
// for an empty label or none.
util::Result<CK_OBJECT_HANDLE> find_private_key(const Session& session, std::span<const std::uint8_t> label);

}  // namespace pkcs11
