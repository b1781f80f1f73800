#include "signing/der_reader.hpp"

#include <cstdio>
#include <string>

namespace signing {
namespace {

std::string hex2(std::uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

}  // namespace

util::Result<std::span<const std::uint8_t>> read_der_header(std::span<const std::uint8_t> data, std::size_t& pos,
                                                            std::uint8_t expected_tag) {
    if (pos >= data.size()) return util::fail("Unexpected end of data at pos " + std::to_string(pos));
    if (data[pos] != expected_tag)
        return util::fail("Expected tag " + hex2(expected_tag) + " got " + hex2(data[pos]));
    std::size_t p = pos + 1;
    if (p >= data.size()) return util::fail("Empty length field");
    std::uint8_t first = data[p++];
    std::size_t length = 0;
    if (first < 0x80) {
        length = first;
    } else if (first == 0x81 || first == 0x82) {
        std::size_t count = first & 0x7f;
        if (data.size() - p < count)
            return util::fail("Truncated length field at pos " + std::to_string(pos + 1));
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data[p++];
    } else {
        return util::fail("Unsupported length encoding: " + hex2(first));
    }
    if (data.size() - p < length)
        return util::fail("Content of " + std::to_string(length) + " bytes at pos " + std::to_string(p) +
                          " runs past the end of data (" + std::to_string(data.size()) + " bytes)");
    pos = p + length;
    return data.subspan(p, length);
}

}  // namespace signing
