/*
 * Climbs from a certificate to its issuers by comparing names as normalised text. name_key turns a
 * name into one string, match_issuer decodes the trusted entries in turn until a subject key
 * equals the wanted issuer key, and cert_chain repeats that step with the certificate just found.
 * Nothing is kept between calls: keys and decoded certificates are made afresh each time.
 */
#include "revocation/chain.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <array>
#include <string_view>

#include "util/der_writer.hpp"
#include "util/openssl.hpp"

namespace revocation {
namespace {

// If A names B as issuer and B names A, neither is self-issued and each is found again, so this
// count is what ends the climb.
constexpr std::size_t kMaxChainSteps = 8;

struct ShortName {
    std::string_view oid;
    std::string_view name;
};

// The RFC 4514 attribute names.
constexpr std::array<ShortName, 9> kShortNames{{
    {"2.5.4.3", "CN"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "ST"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.6", "C"},
    {"2.5.4.9", "STREET"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"0.9.2342.19200300.100.1.1", "UID"},
}};

// Compares the dotted text exactly. An empty result means "not in the table" and makes
// attribute_text use the hexadecimal form.
std::string_view short_name(const std::string& oid) {
    for (const auto& entry : kShortNames)
        if (entry.oid == oid) return entry.name;
    return {};
}

// Splits at runs of Unicode white space and joins the pieces with one space.
icu::UnicodeString collapse_white_space(const icu::UnicodeString& text) {
    icu::UnicodeString out;
    bool pending_space = false;
    // Moves by whole code points, so a character stored as a surrogate pair is tested and copied
    // in one piece.
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        UChar32 c = text.char32At(i);
        if (u_isUWhiteSpace(c)) {
            // The space is only noted here and written when another character follows. A leading
            // run is dropped because `out` is still empty, a trailing one because nothing comes
            // after it: "  a   b " gives "a b".
            pending_space = !out.isEmpty();
            continue;
        }
        if (pending_space) out.append(UChar(' '));
        pending_space = false;
        out.append(c);
    }
    return out;
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// RFC 4514 section 2.4 escapes.
std::string escape_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\';
        // A space or "#" needs an escape only at the start, and a space also at the end: "#a, b"
        // becomes "\#a\, b". Values from attribute_text arrive trimmed, so their outer spaces are
        // already gone.
        bool leading = i == 0 && (c == ' ' || c == '#');
        bool trailing = i + 1 == value.size() && c == ' ';
        if (c == '\0') {
            out += "\\00";
            continue;
        }
        if (special || leading || trailing) out += '\\';
        out += c;
    }
    return out;
}

util::Bytes value_der(const ASN1_STRING* value) {
    int type = ASN1_STRING_type(value);
    std::span<const std::uint8_t> data(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)));
    // For these OpenSSL keeps the complete encoding as the data.
    if (type == V_ASN1_SEQUENCE || type == V_ASN1_SET || type == V_ASN1_OTHER) return util::Bytes(data.begin(), data.end());
    // For the string types OpenSSL's type number is the universal DER tag, for example 19 for
    // PrintableString, which gives the tag byte 0x13.
    return util::der::tlv(static_cast<std::uint8_t>(type & 0xff), data);
}

std::string attribute_text(const X509_NAME_ENTRY* entry) {
    std::string oid = util::dotted_oid(X509_NAME_ENTRY_get_object(entry));
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    int type = ASN1_STRING_type(value);
    auto name = short_name(oid);
    bool text_type = type == V_ASN1_PRINTABLESTRING || type == V_ASN1_UTF8STRING || type == V_ASN1_IA5STRING;
    if (name.empty() || !text_type) return oid + "=#" + util::hex_lower(value_der(value));
    auto normalised = collapse_white_space(icu::UnicodeString::fromUTF8(asn1_text(value)));
    return std::string(name) + "=" + escape_value(to_utf8(normalised));
}

// Owns the decoded certificate but only borrows `der`, which points into the caller's trusted list
// and is valid as long as that list. Both are null when nothing matched.
struct Match {
    X509Ptr cert;
    const util::Bytes* der = nullptr;  // the list entry, copied byte for byte into chains
};

Match match_issuer(const X509* cert, CaList trusted) {
    std::string wanted = name_key(X509_get_issuer_name(cert));
    // Iterates by reference because the address of the entry is returned; a copy would leave
    // Match::der dangling.
    for (const auto& der : trusted) {
        auto candidate = util::decode_certificate(der);
        if (!candidate) continue;
        if (name_key(X509_get_subject_name(candidate->get())) == wanted) return {std::move(*candidate), &der};
    }
    return {};
}

bool self_issued(const X509* cert) {
    return name_key(X509_get_subject_name(cert)) == name_key(X509_get_issuer_name(cert));
}

}  // namespace


std::string name_key(const X509_NAME* name) {
    std::vector<std::string> rdns;
    int current_set = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        std::string text = attribute_text(entry);
        int set = X509_NAME_ENTRY_set(entry);
        // Entries of one multi-valued RDN share a set number and are joined with "+"; a new number
        // starts a new RDN. C=X in set 0 with O=Y and CN=Z in set 1 gives "O=Y+CN=Z,C=X" after the
        // reversal below, and is then lower-cased.
        if (rdns.empty() || set != current_set)
            rdns.push_back(std::move(text));
        else
            rdns.back() += "+" + text;
        current_set = set;
    }
    std::string joined;
    for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
        if (!joined.empty()) joined += ',';
        joined += *it;
    }
    auto text = icu::UnicodeString::fromUTF8(joined);
    // The root locale keeps keys independent of the user's language; Turkish rules, for one, would
    // lower-case "I" to a dotless letter.
    text.toLower(icu::Locale::getRoot());
    return to_utf8(collapse_white_space(text));
}

X509Ptr find_issuer(const X509* cert, CaList trusted) { return match_issuer(cert, trusted).cert; }

std::vector<util::Bytes> cert_chain(std::span<const std::uint8_t> cert_der, CaList trusted) {
    std::vector<util::Bytes> chain;
    auto decoded = util::decode_certificate(cert_der);
    if (!decoded) return chain;
    X509Ptr current = std::move(*decoded);
    for (std::size_t step = 0; step < kMaxChainSteps; ++step) {
        // A root found in the previous round is already in the chain when it stops the loop here.
        // A self-issued starting certificate stops it at once, with the chain empty.
        if (self_issued(current.get())) break;
        Match issuer = match_issuer(current.get(), trusted);
        if (!issuer.cert) break;
        // Copies the list's own bytes before `current` is replaced; the assignment below frees the
        // certificate of the previous step.
        chain.push_back(*issuer.der);
        current = std::move(issuer.cert);
    }
    return chain;
}

}  // namespace revocation
