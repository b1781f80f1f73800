/*
 * Builds DER values from the inside out: builders with variable content prepare its bytes and hand
 * them to tlv(), which puts the tag and length in front. Because a length precedes its content,
 * inner values must be complete before the outer one is made. Member bytes are copied as they
 * come.
 */
#include "util/der_writer.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace util::der {

void append_length(Bytes& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    std::uint8_t buf[sizeof(std::size_t)];
    int n = 0;
    // Collects the bytes lowest first, to be written out in reverse: 300 is 0x012c, so buf holds
    // 2c 01 and the output is 82 01 2c.
    for (std::size_t v = length; v != 0; v >>= 8) buf[n++] = static_cast<std::uint8_t>(v & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
    while (n > 0) out.push_back(buf[--n]);
}

Bytes tlv(std::uint8_t tag, std::span<const std::uint8_t> content) {
    Bytes out;
    // Six spare bytes hold the tag, the 0x80|n byte and four length bytes, enough for contents
    // below 4 GiB without regrowth.
    out.reserve(content.size() + 6);
    out.push_back(tag);
    append_length(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes integer_unsigned(std::span<const std::uint8_t> magnitude) {
    std::size_t skip = 0;
    while (skip + 1 < magnitude.size() && magnitude[skip] == 0) ++skip;
    Bytes content;
    auto rest = magnitude.subspan(skip);
    // Zero needs one content byte, so an empty magnitude becomes 00; 80 becomes 00 80, while 00 7f
    // has already been cut to 7f.
    if (rest.empty() || (rest[0] & 0x80)) content.push_back(0);
    content.insert(content.end(), rest.begin(), rest.end());
    return tlv(kInteger, content);
}

Bytes integer(std::int64_t value) {
    Bytes content;
    for (int i = 7; i >= 0; --i) content.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    // Minimal two's complement: drop a leading byte that only repeats the sign.
    std::size_t skip = 0;
    // Of the eight bytes, 128 keeps 00 80 and -128 keeps only 80; the last byte is never dropped,
    // so 0 stays 00.
    while (skip + 1 < content.size() &&
           ((content[skip] == 0x00 && !(content[skip + 1] & 0x80)) ||
            (content[skip] == 0xff && (content[skip + 1] & 0x80))))
        ++skip;
    return tlv(kInteger, std::span(content).subspan(skip));
}

Bytes oid(std::string_view dotted) {
    std::vector<std::uint64_t> arcs;
    while (!dotted.empty()) {
        auto dot = dotted.find('.');
        auto part = dotted.substr(0, dot);
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        // from_chars must use up the whole part, so an empty one, a sign, other text or a value
        // over 64 bits throws.
        if (ec != std::errc() || p != part.data() + part.size())
            throw std::invalid_argument("bad OID literal");
        arcs.push_back(v);
        dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    if (arcs.size() < 2) throw std::invalid_argument("OID needs two arcs");
    Bytes content;
    auto put = [&content](std::uint64_t v) {
        // Ten groups of seven bits can hold 64 bits. They are collected lowest first, and each
        // byte written except the last carries 0x80: 840 becomes 86 48.
        std::uint8_t buf[10];
        int n = 0;
        do {
            buf[n++] = static_cast<std::uint8_t>(v & 0x7f);
            v >>= 7;
        } while (v);
        while (n > 1) content.push_back(buf[--n] | 0x80);
        content.push_back(buf[0]);
    };
    // The first two arcs share one number: 1.2 gives 1 * 40 + 2 = 42, the byte 2a.
    put(arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
    return tlv(kOid, content);
}

Bytes null() { return {kNull, 0x00}; }
Bytes boolean(bool value) { return {kBoolean, 0x01, static_cast<std::uint8_t>(value ? 0xff : 0x00)}; }
Bytes octet_string(std::span<const std::uint8_t> content) { return tlv(kOctetString, content); }

Bytes bit_string(std::span<const std::uint8_t> content, std::uint8_t unused_bits) {
    // The content starts with the count of unused low bits in the last byte: 80 with 7 unused
    // becomes 03 02 07 80.
    Bytes body{unused_bits};
    body.insert(body.end(), content.begin(), content.end());
    return tlv(kBitString, body);
}

Bytes utf8_string(std::string_view text) { return tlv(kUtf8String, as_bytes(text)); }
Bytes printable_string(std::string_view text) { return tlv(kPrintableString, as_bytes(text)); }
Bytes utc_time(std::string_view text) { return tlv(kUtcTime, as_bytes(text)); }

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes out;
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    out.reserve(total);
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes sequence(std::initializer_list<std::span<const std::uint8_t>> items) {
    return tlv(kSequence, concat(items));
}

Bytes sequence_of(const std::vector<Bytes>& items) {
    Bytes body;
    for (const auto& i : items) body.insert(body.end(), i.begin(), i.end());
    return tlv(kSequence, body);
}

Bytes set_of(std::vector<Bytes> items) {
    // Sorting whole encodings makes the result independent of the caller's order; equal members
    // are all kept.
    std::sort(items.begin(), items.end());
    Bytes body;
    for (const auto& i : items) body.insert(body.end(), i.begin(), i.end());
    return tlv(kSet, body);
}

Bytes set(std::initializer_list<std::span<const std::uint8_t>> items) {
    std::vector<Bytes> members;
    for (auto i : items) members.emplace_back(i.begin(), i.end());
    return set_of(std::move(members));
}

// n must be below 31 to fit a one-byte tag. Wrapping 02 01 02 with n = 0 gives a0 03 02 01 02.
Bytes explicit_tag(unsigned n, std::span<const std::uint8_t> inner) {
    return tlv(static_cast<std::uint8_t>(0xa0 | n), inner);
}
Bytes implicit_constructed(unsigned n, std::span<const std::uint8_t> content) {
    return tlv(static_cast<std::uint8_t>(0xa0 | n), content);
}
Bytes implicit_primitive(unsigned n, std::span<const std::uint8_t> content) {
    return tlv(static_cast<std::uint8_t>(0x80 | n), content);
}

}  // namespace util::der
