#pragma once
// Certificate chains from the installation's trusted CA list. Certificates are
// matched by name only (issuer name against subject name), through a
// normalised text key, so that two encodings of one name are recognised as
// the same name: ASN.1 string type, letter case and spacing do not matter.
// No dates, key usages or signatures are examined here.
#include <openssl/x509.h>

#include <span>
#include <string>
#include <vector>

#include "revocation/x509.hpp"
#include "util/encoding.hpp"

namespace revocation {

// Trusted CA certificates (DER), searched in list order.
using CaList = std::span<const util::Bytes>;

// RFC 4514 text of the name (RDNs last to first, joined by ","), with each
// value's white space trimmed and collapsed, then lower-cased with full
// Unicode case mapping and its white space runs collapsed to one space.
// Attributes outside the short-name table, or with a value that is not a
// PrintableString, UTF8String or IA5String, appear as OID=#hex of the value's
// DER. Never fails; an empty name gives "".
std::string name_key(const X509_NAME* name);

// The first trusted certificate whose subject key equals the issuer key of
// `cert`; null when none matches. Entries that do not decode are skipped.
X509Ptr find_issuer(const X509* cert, CaList trusted);

// The CA certificates above `cert_der`, nearest first, at most 8 of them
// (a list whose certificates name each other stops there). Empty when the
// bytes are not a certificate, the certificate is self-issued, or no trusted
// certificate names its issuer. The certificate itself is never included.
std::vector<util::Bytes> cert_chain(std::span<const std::uint8_t> cert_der, CaList trusted);

}  // namespace revocation
