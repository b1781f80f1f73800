#pragma once
// Certificates with hand-picked fields, made with OpenSSL for the tests:
// name entries with a chosen string type and raw bytes, a chosen serial and
// chosen time texts (UTCTime or GeneralizedTime kept as given).
#include <cstdint>
#include <string>
#include <vector>

#include "util/encoding.hpp"

namespace kktest {

struct NameEntry {
    std::string type;  // "CN", "O", "2.5.4.5", ...
    std::string bytes;  // stored as is
    int asn1_type;      // V_ASN1_UTF8STRING, V_ASN1_BMPSTRING, ...
};

struct CertSpec {
    std::vector<NameEntry> subject;
    std::vector<NameEntry> issuer;
    util::Bytes serial{0x01};  // big-endian magnitude
    std::string not_before = "260101000000Z";
    std::string not_after = "360101000000Z";
};

// Self-made and signed with a throwaway RSA key; returns the DER.
util::Bytes make_cert(const CertSpec& spec);

// A certificate that OpenSSL's encoder would not write, built by
// `openssl asn1parse -genconf` (which writes what it is told). `sections`
// defines the config sections "subject" (a Name: one line per RDN SET) and
// "spki", plus any they refer to; the issuer is CN=Issuer CA, the serial 0A1B,
// and the signature is not valid (nothing here checks it).
util::Bytes genconf_cert(const std::string& sections);

// An "spki" section with an RSA key (small, made up: it signs nothing).
inline const std::string kGenconfRsaSpki =
    "[spki]\nalg=SEQUENCE:spki_alg\nkey=BITWRAP,SEQUENCE:spki_rsa\n"
    "[spki_alg]\noid=OID:rsaEncryption\nnull=NULL\n"
    "[spki_rsa]\nn=INTEGER:0xC3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3\ne=INTEGER:65537\n";

// Changes the tag byte in front of the first occurrence of `content` (its
// length byte included) to `tag`: values genconf cannot write, such as an
// odd-length BMPString, start as an OCTET STRING.
void retag(util::Bytes& der, const util::Bytes& length_and_content, std::uint8_t tag);

}  // namespace kktest
