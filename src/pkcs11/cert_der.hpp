#pragma once
// Our own reading of a certificate's DER where OpenSSL's decoder is stricter
// than the certificates on real tokens: the serial number's content bytes as
// encoded, the issuer and subject names as they stand, and name values that
// fail their string type's check (invalid UTF-8 in a UTF8String, an
// odd-length BMPString, an INTEGER), which some CAs' encoders write.
#include <cstdint>
#include <optional>
#include <span>

#include "util/encoding.hpp"

namespace pkcs11::cert_der {

using View = std::span<const std::uint8_t>;

// Where the fields lie in a certificate in definite-length form; none for
// anything else (BER, cut short, trailing bytes).
struct Fields {
    View serial;   // the serialNumber INTEGER's content bytes
    View issuer;   // the issuer Name, tag and length included
    View subject;  // the subject Name, tag and length included
};
std::optional<Fields> locate(View der);

// A copy of the certificate in which every primitive name attribute value is
// a TeletexString (tag 14) with the same content bytes: a string type whose
// content OpenSSL takes as it is. None when the names cannot be walked.
std::optional<util::Bytes> with_plain_name_values(View der);

}  // namespace pkcs11::cert_der
