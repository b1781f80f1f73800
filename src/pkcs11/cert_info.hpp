#pragma once
// CertInfo: the one description of a certificate that travels between the
// token layer, the signing code and the front-end, built from certificate DER.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/x509.h>

#include "util/encoding.hpp"
#include "util/openssl.hpp"
#include "util/result.hpp"

namespace pkcs11 {

using NamePairs = std::vector<std::pair<std::string, std::string>>;

struct CertInfo {
    std::uint64_t slot_id = 0;
    std::string label;
    std::string serial_number;  // upper-case hex of the serialNumber's content bytes
    NamePairs subject;
    NamePairs issuer;
    std::string not_before;  // the certificate's own time text (UTCTime or GeneralizedTime)
    std::string not_after;
    util::Bytes raw_der;
    util::Bytes key_id;

    bool operator==(const CertInfo&) const = default;
};

using util::X509Ptr;

// Exactly one DER certificate; otherwise "parse cert: {decoder's description}".
util::Result<X509Ptr> parse_certificate(std::span<const std::uint8_t> der);

// Fills every field from a parsed certificate. Never fails.
CertInfo build_cert_info(std::uint64_t slot_id, std::string label, util::Bytes der, const X509& cert,
                         util::Bytes key_id);
// Parses DER and labels the record with the subject's first CN (empty without one).
util::Result<CertInfo> cert_info_from_der(std::uint64_t slot_id, util::Bytes der, util::Bytes key_id);

// [name, value] pairs in encoded order; well-known attribute types get short
// names ("CN", "O", ...), others their dotted OID.
NamePairs name_attributes(const X509_NAME& name);
std::optional<std::string> common_name(const X509_NAME& name);
// The time's DER content characters as they are ("YYMMDDHHMMSSZ" or
// "YYYYMMDDHHMMSSZ"); "unknown" when there is none.
std::string validity_text(const ASN1_TIME& time);

// JSON: an object with the nine keys in declared order, byte strings as arrays
// of numbers. The reader takes that object (keys in any order) or a nine-element array.
nlohmann::ordered_json to_json(const CertInfo& cert);
util::Result<CertInfo> cert_info_from_json(const nlohmann::json& value);
// Same from text; a repeated key is refused.
util::Result<CertInfo> cert_info_from_json_text(std::string_view text);

}  // namespace pkcs11
