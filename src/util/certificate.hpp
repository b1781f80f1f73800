#pragma once
// The one X.509 certificate decoder. Only DER is taken: one certificate with
// nothing after it, definite lengths, and validity times that are times.
#include <cstdint>
#include <optional>
#include <span>

#include "util/encoding.hpp"
#include "util/openssl.hpp"
#include "util/result.hpp"

namespace util {

// Errors: OpenSSL's reason, "trailing data after the certificate",
// "malformed validity time" or "not in DER form".
Result<X509Ptr> decode_certificate(std::span<const std::uint8_t> der);

// The serialNumber INTEGER's content bytes exactly as encoded (a leading 00
// before a byte with the top bit set included), taken from the DER itself;
// none when the certificate and its TBS part are not in definite-length form.
std::optional<Bytes> certificate_serial(std::span<const std::uint8_t> der);

}  // namespace util
