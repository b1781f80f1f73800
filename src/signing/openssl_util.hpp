#pragma once
// The few OpenSSL pieces the signing code needs, with owning handles.
#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "util/encoding.hpp"
#include "util/result.hpp"

namespace signing::ossl {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The reason of the newest queued OpenSSL error (the queue is cleared), or
// "unknown error" when none is queued.
std::string last_error();

// A whole DER certificate; trailing bytes are refused.
util::Result<X509Ptr> decode_certificate(std::span<const std::uint8_t> der);

// RSASSA-PKCS1-v1_5 with SHA-256, given the digest. The error is OpenSSL's text.
util::Status verify_rsa_sha256_digest(EVP_PKEY* key, std::span<const std::uint8_t> digest,
                                      std::span<const std::uint8_t> signature);

}  // namespace signing::ossl
