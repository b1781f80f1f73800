#pragma once
// The production Signer: the private key of a certificate on a PKCS#11 token.
// The first signature locates the token, logs in through the token's login
// turn and finds the key; every later signature of this signer reuses that
// one login, which ends (C_Logout) when the signer is destroyed. A failed
// login is kept too: the PIN is never tried twice by one signer.
#include <optional>

#include "pkcs11/cert_info.hpp"
#include "pkcs11/sign.hpp"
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
    // Under the one login: the token's raw RSA over the digest, else the
    // token hashing the content as it streams by, else the whole content in
    // one call.
    util::Result<Bytes> sign_content(ByteView digest, const ContentSource& source) override;

private:
    util::Result<const pkcs11::KeySession*> key();
    template <class Way>
    util::Result<Bytes> sign_one_way(Way way);

    pkcs11::TokenInfo token_;
    util::SecureString pin_;
    pkcs11::CertInfo cert_;
    std::optional<util::Result<pkcs11::KeySession>> key_;
};

}  // namespace signing
