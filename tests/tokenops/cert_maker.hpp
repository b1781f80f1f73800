#pragma once
// Certificates with hand-picked fields, made with OpenSSL for the tests:
// name entries with a chosen string type and raw bytes, a chosen serial and
// chosen time texts (UTCTime or GeneralizedTime kept as given).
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

}  // namespace kktest
