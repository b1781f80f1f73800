#pragma once
// The PKCS#10 certification request for a token-generated RSA key, written
// with the DER writer: subject CN only, no attributes, SHA-256 with RSA.
#include <span>
#include <string>
#include <string_view>

#include "util/encoding.hpp"

namespace pkcs11::csr {

// CertificationRequestInfo: version 0, subject CN=<common_name> as UTF8String,
// rsaEncryption public key from big-endian modulus and exponent, empty [0] attributes.
util::Bytes request_info(std::string_view common_name, std::span<const std::uint8_t> modulus,
                         std::span<const std::uint8_t> exponent);
// CertificationRequest: the info, sha256WithRSAEncryption, and the signature over the info's DER.
util::Bytes request(std::span<const std::uint8_t> info, std::span<const std::uint8_t> signature);

// PEM with 64-character base64 lines; every line, the footer too, ends in "\n".
std::string pem(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace pkcs11::csr
