#pragma once
// The OpenSSL pieces the signing code adds to those of revocation/x509.hpp
// (certificate decoding and owning handles).
#include <memory>
#include <span>

#include <openssl/evp.h>

#include "revocation/x509.hpp"
#include "util/result.hpp"

namespace signing::ossl {

using revocation::X509Ptr;
using util::PkeyPtr;

inline std::string last_error() { return revocation::openssl_error("unknown error"); }

// RSASSA-PKCS1-v1_5 with SHA-256, given the digest. The error is OpenSSL's text.
util::Status verify_rsa_sha256_digest(EVP_PKEY* key, std::span<const std::uint8_t> digest,
                                      std::span<const std::uint8_t> signature);

}  // namespace signing::ossl
