#pragma once
// A small DER writer: each function returns one complete TLV, and structures
// are built by nesting them. Enough for PKCS#10 requests and CMS SignedData.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "util/encoding.hpp"

namespace util::der {

enum Tag : std::uint8_t {
    kBoolean = 0x01,
    kInteger = 0x02,
    kBitString = 0x03,
    kOctetString = 0x04,
    kNull = 0x05,
    kOid = 0x06,
    kUtf8String = 0x0c,
    kPrintableString = 0x13,
    kIa5String = 0x16,
    kUtcTime = 0x17,
    kGeneralizedTime = 0x18,
    kSequence = 0x30,
    kSet = 0x31,
};

// Definite length: short form below 128, else 0x80|n followed by n big-endian bytes.
void append_length(Bytes& out, std::size_t length);
Bytes tlv(std::uint8_t tag, std::span<const std::uint8_t> content);

// An INTEGER from unsigned big-endian magnitude bytes: leading zero bytes are
// dropped and one 0x00 is put back when the top bit is set (so it stays positive).
Bytes integer_unsigned(std::span<const std::uint8_t> magnitude);
Bytes integer(std::int64_t value);
Bytes oid(std::string_view dotted);  // "1.2.840.113549.1.1.11"
Bytes null();
Bytes boolean(bool value);
Bytes octet_string(std::span<const std::uint8_t> content);
Bytes bit_string(std::span<const std::uint8_t> content, std::uint8_t unused_bits = 0);
Bytes utf8_string(std::string_view text);
Bytes printable_string(std::string_view text);
Bytes utc_time(std::string_view text);  // "YYMMDDHHMMSSZ"

Bytes sequence(std::initializer_list<std::span<const std::uint8_t>> items);
Bytes sequence_of(const std::vector<Bytes>& items);
// SET: DER orders the encoded members by their bytes.
Bytes set_of(std::vector<Bytes> items);
Bytes set(std::initializer_list<std::span<const std::uint8_t>> items);
// [n] IMPLICIT/EXPLICIT context tags. explicit_tag wraps a whole TLV; the
// implicit forms put a new tag on the given content.
Bytes explicit_tag(unsigned n, std::span<const std::uint8_t> inner);
Bytes implicit_constructed(unsigned n, std::span<const std::uint8_t> content);
Bytes implicit_primitive(unsigned n, std::span<const std::uint8_t> content);

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace util::der
