/*
 * Walks a certificate's DER by offsets, without decoding its values, to find the serial, issuer
 * and subject. `walk` checks the outer shape and records positions; `locate` turns these into
 * views, while `with_plain_name_values` uses them to retag name values in a copy. The views point
 * into the caller's bytes, which must outlive them.
 */
#include "pkcs11/cert_der.hpp"

#include <vector>

#include "util/der_reader.hpp"

namespace pkcs11::cert_der {
namespace {

constexpr std::uint8_t kTeletexString = 0x14;

using Tlv = util::der::Element;

// One element at `pos` with a definite length that fits inside `limit`.
std::optional<Tlv> read_tlv(View der, std::size_t pos, std::size_t limit) {
    // `first` is undefined for a count beyond the span, so the limit is tested before it.
    if (limit > der.size()) return std::nullopt;
    return util::der::read_element(der.first(limit), pos);
}

// For the element 02 01 05, `whole` gives all three bytes and otherwise only the content byte 05.
View span_of(View der, const Tlv& t, bool whole) {
    return whole ? der.subspan(t.start, t.end() - t.start) : der.subspan(t.content, t.length);
}

struct Located {
    Tlv serial, issuer, subject;
};

std::optional<Located> walk(View der) {
    auto cert = read_tlv(der, 0, der.size());
    // The outer SEQUENCE must end exactly at the last byte, which is what refuses trailing data.
    if (!cert || cert->tag != 0x30 || cert->end() != der.size()) return std::nullopt;
    auto tbs = read_tlv(der, cert->content, cert->end());
    if (!tbs || tbs->tag != 0x30) return std::nullopt;
    std::vector<Tlv> fields;  // serial, signature algorithm, issuer, validity, subject
    std::size_t pos = tbs->content;
    auto first = read_tlv(der, pos, tbs->end());
    // The version is optional in X.509; without it `pos` stays put and the serial is the first
    // field.
    if (first && first->tag == 0xa0) pos = first->end();  // version
    for (int i = 0; i < 5; ++i) {
        auto field = read_tlv(der, pos, tbs->end());
        if (!field) return std::nullopt;
        fields.push_back(*field);
        pos = field->end();
    }
    // The signature algorithm and validity, at 1 and 3, are only stepped over, so their tags are
    // not checked.
    if (fields[0].tag != 0x02 || fields[2].tag != 0x30 || fields[4].tag != 0x30) return std::nullopt;
    return Located{fields[0], fields[2], fields[4]};
}

// Calls `value` with every attribute value of a Name: SEQUENCE OF SET OF
// SEQUENCE { type, value }. False when the Name is not of that shape.
template <class Visit>
bool each_value(View der, const Tlv& name, Visit&& value) {
    // An empty Name runs no round of this loop and counts as well formed.
    for (std::size_t rdn_pos = name.content; rdn_pos < name.end();) {
        auto rdn = read_tlv(der, rdn_pos, name.end());
        if (!rdn || rdn->tag != 0x31) return false;
        for (std::size_t atv_pos = rdn->content; atv_pos < rdn->end();) {
            auto atv = read_tlv(der, atv_pos, rdn->end());
            if (!atv || atv->tag != 0x30) return false;
            auto type = read_tlv(der, atv->content, atv->end());
            if (!type || type->tag != 0x06) return false;
            auto v = read_tlv(der, type->end(), atv->end());
            // The value must reach the attribute's end, so a third element inside it is refused.
            if (!v || v->end() != atv->end()) return false;
            value(*v);
            atv_pos = atv->end();
        }
        rdn_pos = rdn->end();
    }
    return true;
}

}  // namespace

std::optional<Fields> locate(View der) {
    auto found = walk(der);
    if (!found) return std::nullopt;
    return Fields{span_of(der, found->serial, false), span_of(der, found->issuer, true),
                  span_of(der, found->subject, true)};
}

std::optional<util::Bytes> with_plain_name_values(View der) {
    auto found = walk(der);
    if (!found) return std::nullopt;
    util::Bytes copy(der.begin(), der.end());
    auto plain = [&](const Tlv& v) {
        // Only the tag byte changes, for example 0c to 14. Lengths stay the same, so offsets found
        // in `der` also hold in `copy`.
        if ((v.tag & 0x20) == 0) copy[v.start] = kTeletexString;  // constructed values stay
    };
    if (!each_value(der, found->issuer, plain) || !each_value(der, found->subject, plain)) return std::nullopt;
    return copy;
}

}  // namespace pkcs11::cert_der
