#pragma once
// The production Signer: the private key of a certificate on a PKCS#11 token.
// Each operation is one self-contained token call (locate, log in, sign, close).
#include "pkcs11/cert_info.hpp"
#include "pkcs11/types.hpp"
#include "signing/signer.hpp"
#include "util/secure_buffer.hpp"

namespace signing {

class TokenSigner final : public Signer {
public:
    TokenSigner(pkcs11::TokenInfo token, util::SecureString pin, pkcs11::CertInfo cert)
        : token_(std::move(token)), pin_(std::move(pin)), cert_(std::move(cert)) {}

    ByteView certificate() const override { return cert_.raw_der; }
    util::Result<Bytes> sign(ByteView data) override;
    util::Result<Bytes> sign_digest(ByteView digest) override;
    // Under one login: the token's raw RSA over the digest, else the token
    // hashing the content as it streams by, else the whole content in one call.
    util::Result<Bytes> sign_content(ByteView digest, const ContentSource& source) override;

private:
    pkcs11::TokenInfo token_;
    util::SecureString pin_;
    pkcs11::CertInfo cert_;
};

}  // namespace signing
