#pragma once
// Enrollment's first step: a 2048-bit RSA key pair generated on the token and
// a PKCS#10 request for it, signed by the token.
#include <string>

#include "pkcs11/types.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"
#include "util/secure_buffer.hpp"

namespace pkcs11 {

inline constexpr std::size_t kKeyIdLength = 20;

struct KeyPairRequest {
    util::Bytes key_id;   // CKA_ID of both key objects: 20 random bytes
    std::string csr_pem;  // "-----BEGIN CERTIFICATE REQUEST-----" ...
};

// The key objects carry `common_name` as CKA_LABEL and the new key id; the
// request's subject is CN=common_name. When the request cannot be made after
// the key pair was, the pair is destroyed again.
util::Result<KeyPairRequest> generate_keypair_and_csr(const TokenInfo& token, const util::SecureString& pin,
                                                      const std::string& common_name);

}  // namespace pkcs11
