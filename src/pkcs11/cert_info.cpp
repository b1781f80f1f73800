/*
 * Turns X.509 certificates into CertInfo records and carries those records to and from JSON. DER
 * passes through `parse_certificate`, which tries a second decoding with plain name values when
 * the first fails; `build_cert_info` then takes names and times from the decoded certificate, but
 * the serial and the stored DER from the original bytes. The JSON reader works by position in
 * `kFields`: the index selects both the field's name for error texts and its type check.
 */
#include "pkcs11/cert_info.hpp"

#include <array>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "pkcs11/cert_der.hpp"
#include "pkcs11/text.hpp"
#include "util/certificate.hpp"
#include "util/json.hpp"

namespace pkcs11 {
namespace {

struct ShortName {
    const char* oid;
    const char* name;
};
// `common_name` searches for the text "CN" given here, so renaming that entry would leave
// certificates without a label.
constexpr std::array<ShortName, 12> kShortNames{{
    {"2.5.4.3", "CN"},
    {"2.5.4.4", "SN"},
    {"2.5.4.6", "C"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "ST"},
    {"2.5.4.42", "GN"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.12", "T"},
    {"2.5.4.97", "OrgId"},
    {"2.5.4.13", "Description"},
    {"1.2.840.113549.1.9.1", "E"},
}};

std::string attribute_name(const ASN1_OBJECT* type) {
    std::string dotted = util::dotted_oid(type);
    // An object whose dotted form comes back empty still gets a pair, under "?", so no attribute
    // drops out of the list.
    if (dotted.empty()) return "?";
    for (const auto& s : kShortNames)
        if (dotted == s.oid) return s.name;
    return dotted;
}

// The view borrows the string's storage and must not outlive it. The length is passed explicitly
// because the content may hold zero bytes.
std::string_view string_bytes(const ASN1_STRING* s) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s))};
}

}  // namespace

// Repeated types are not merged: a name with two OU attributes gives two "OU" pairs, in their
// encoded order.
NamePairs name_attributes(const X509_NAME& name) {
    NamePairs pairs;
    int count = X509_NAME_entry_count(&name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(&name, i);
        // A valid UTF8String, PrintableString or IA5String is its content bytes
        // unchanged, and every other string type (BMPString, TeletexString, ...)
        // is taken as UTF-8 with bad sequences replaced: both are the lossy decoding.
        pairs.emplace_back(attribute_name(X509_NAME_ENTRY_get_object(entry)),
                           utf8_lossy(string_bytes(X509_NAME_ENTRY_get_data(entry))));
    }
    return pairs;
}

// The first CN wins even when its value is empty. Callers can therefore get an empty string, which
// is different from no CN at all, and may have to test for both.
std::optional<std::string> common_name(const X509_NAME& name) {
    for (auto& [key, value] : name_attributes(name))
        if (key == "CN") return value;
    return std::nullopt;
}

std::string validity_text(const ASN1_TIME& time) {
    auto text = string_bytes(&time);
    if (text.empty()) return "unknown";
    return std::string(text);
}

CertInfo build_cert_info(std::uint64_t slot_id, std::string label, util::Bytes der, const X509& cert,
                         util::Bytes key_id) {
    CertInfo info;
    info.slot_id = slot_id;
    info.label = std::move(label);
    // Must run before `der` is moved into the record below. A serial that cannot be read becomes
    // an empty text, not an error.
    info.serial_number = util::hex_upper(util::certificate_serial(der).value_or(util::Bytes{}));
    info.subject = name_attributes(*X509_get_subject_name(&cert));
    info.issuer = name_attributes(*X509_get_issuer_name(&cert));
    info.not_before = validity_text(*X509_get0_notBefore(&cert));
    info.not_after = validity_text(*X509_get0_notAfter(&cert));
    info.raw_der = std::move(der);
    info.key_id = std::move(key_id);
    return info;
}

util::Result<X509Ptr> parse_certificate(std::span<const std::uint8_t> der) {
    auto cert = util::decode_certificate(der);
    if (!cert) {
        // A name value that fails its string type's check makes OpenSSL refuse
        // the whole certificate. Read as plain bytes, such values decode
        // lossily like any other; anything else wrong is still refused, with
        // the first decoding's text.
        auto plain = cert_der::with_plain_name_values(der);
        // Without a plain copy there is nothing to retry; the empty failure made here only takes
        // the error path below, and its text is dropped.
        auto retried = plain ? util::decode_certificate(*plain) : util::Result<X509Ptr>(util::fail(""));
        if (!retried) return util::fail(cert.error().context("parse cert"));
        // This certificate was decoded from the retagged copy, so its name values no longer have
        // their original string types. Code that needs the names as encoded must go back to the
        // original DER.
        cert = std::move(retried);
    }
    return std::move(*cert);
}

util::Result<CertInfo> cert_info_from_der(std::uint64_t slot_id, util::Bytes der, util::Bytes key_id) {
    auto cert = parse_certificate(der);
    if (!cert) return util::fail(cert.error());
    // A subject without a CN gives an empty label and is not an error.
    auto label = common_name(*X509_get_subject_name(cert->get())).value_or("");
    return build_cert_info(slot_id, std::move(label), std::move(der), **cert, std::move(key_id));
}

// --- JSON -------------------------------------------------------------------

namespace {

// The order is binding: `read_field` switches on the index into this list, and `to_json` writes
// the same keys in the same order. A new field needs its place in all three.
constexpr std::string_view kFields[] = {"slot_id",    "label",     "serial_number", "subject", "issuer",
                                        "not_before", "not_after", "raw_der",       "key_id"};

using util::json::invalid_type;

nlohmann::ordered_json pairs_json(const NamePairs& pairs) {
    auto out = nlohmann::ordered_json::array();
    // Because `out` is an array, the braces append one two-element array such as ["CN", "A"]; on
    // an object, nlohmann's push_back would add a key instead. Starting from an array also makes
    // an empty name [] and not null.
    for (const auto& [k, v] : pairs) out.push_back({k, v});
    return out;
}

util::Status expect(bool ok, const nlohmann::json& v, std::string_view field, const char* what) {
    if (ok) return {};
    return util::fail(invalid_type(v, what) + " in field `" + std::string(field) + "`");
}

util::Status read_string(const nlohmann::json& v, std::string_view field, std::string& out) {
    if (auto s = expect(v.is_string(), v, field, "a string"); !s) return s;
    out = v.get<std::string>();
    return {};
}

util::Status read_bytes(const nlohmann::json& v, std::string_view field, util::Bytes& out) {
    if (auto s = expect(v.is_array(), v, field, "a sequence of bytes"); !s) return s;
    out.clear();
    for (const auto& e : v) {
        // The type is tested before the value is fetched, since `get` throws on a string, for one.
        // So 255 passes, while 256, -1 and 1.5 are refused.
        bool ok = e.is_number_unsigned() && e.get<std::uint64_t>() <= 255;
        // Passes the element and not the whole array, so the error describes the value that is
        // wrong.
        if (auto s = expect(ok, e, field, "u8"); !s) return s;
        out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
    }
    return {};
}

util::Status read_pairs(const nlohmann::json& v, std::string_view field, NamePairs& out) {
    if (auto s = expect(v.is_array(), v, field, "a sequence"); !s) return s;
    out.clear();
    for (const auto& e : v) {
        // The size is tested before the two entries are indexed, because indexing a const array
        // out of range is undefined in nlohmann.
        bool ok = e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string();
        if (auto s = expect(ok, e, field, "a tuple of 2 strings"); !s) return s;
        out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
    }
    return {};
}

util::Status read_field(const nlohmann::json& v, std::size_t index, CertInfo& c) {
    std::string_view f = kFields[index];
    switch (index) {
        case 0:
            // This tests the stored type, not the sign: parsed text "5" is unsigned, but a JSON
            // value built in C++ from a signed int 5 is refused.
            if (auto s = expect(v.is_number_unsigned(), v, f, "u64"); !s) return s;
            c.slot_id = v.get<std::uint64_t>();
            return {};
        case 1: return read_string(v, f, c.label);
        case 2: return read_string(v, f, c.serial_number);
        case 3: return read_pairs(v, f, c.subject);
        case 4: return read_pairs(v, f, c.issuer);
        case 5: return read_string(v, f, c.not_before);
        case 6: return read_string(v, f, c.not_after);
        case 7: return read_bytes(v, f, c.raw_der);
        // Index 8, `key_id`. A name added to `kFields` without a case of its own would land here
        // too and overwrite the key id.
        default: return read_bytes(v, f, c.key_id);
    }
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output; plain nlohmann::json would sort them.
nlohmann::ordered_json to_json(const CertInfo& c) {
    nlohmann::ordered_json j;
    j["slot_id"] = c.slot_id;
    j["label"] = c.label;
    j["serial_number"] = c.serial_number;
    j["subject"] = pairs_json(c.subject);
    j["issuer"] = pairs_json(c.issuer);
    j["not_before"] = c.not_before;
    j["not_after"] = c.not_after;
    j["raw_der"] = c.raw_der;
    j["key_id"] = c.key_id;
    return j;
}

util::Result<CertInfo> cert_info_from_json(const nlohmann::json& value) {
    auto values = util::json::record_fields(value, "struct CertInfo", kFields);
    if (!values) return util::fail(values.error());
    CertInfo c;
    // `values` lines up with `kFields`, whatever order the keys had in the input. The first bad
    // field ends the reading, and the partly filled record is dropped.
    for (std::size_t i = 0; i < values->size(); ++i)
        if (auto s = read_field(*(*values)[i], i, c); !s) return util::fail(s.error());
    return c;
}

util::Result<CertInfo> cert_info_from_json_text(std::string_view text) {
    auto value = util::json::parse(text);
    if (!value) return util::fail(value.error());
    return cert_info_from_json(*value);
}

}  // namespace pkcs11

