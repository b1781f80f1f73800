/*
 * Reads one DER element of an expected tag and turns each way it can fail into a text with the
 * position or byte concerned. The position moves only on success, so after an error it still
 * points at the failing element.
 */
#include "signing/der_reader.hpp"

#include <cstdio>
#include <string>

#include "util/der_reader.hpp"

namespace signing {
namespace {

std::string hex2(std::uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

std::string header_error_text(util::der::HeaderError error, std::span<const std::uint8_t> data, std::size_t pos) {
    using enum util::der::HeaderError;
    switch (error) {
        case kNoTag: return "Unexpected end of data at pos " + std::to_string(pos);
        case kNoLength: return "Empty length field";
        // This error means the length byte was reached, so the index is within the data.
        case kUnsupportedLength: return "Unsupported length encoding: " + hex2(data[pos + 1]);
        case kTruncatedLength: break;
    }
    return "Truncated length field at pos " + std::to_string(pos + 1);
}

}  // namespace

util::Result<std::span<const std::uint8_t>> read_der_header(std::span<const std::uint8_t> data, std::size_t& pos,
                                                            std::uint8_t expected_tag) {
    // At the end of the data this test is passed over, and read_header reports the missing tag.
    if (pos < data.size() && data[pos] != expected_tag)
        return util::fail("Expected tag " + hex2(expected_tag) + " got " + hex2(data[pos]));
    auto e = util::der::read_header(data, pos, 2);
    if (!e) return util::fail(header_error_text(e.error(), data, pos));
    // Subtracting avoids the overflow that content + length could have. With 10 bytes and the
    // content at 4, a length of 6 fits and 7 fails.
    if (e->length > data.size() - e->content)
        return util::fail("Content of " + std::to_string(e->length) + " bytes at pos " + std::to_string(e->content) +
                          " runs past the end of data (" + std::to_string(data.size()) + " bytes)");
    pos = e->end();
    return data.subspan(e->content, e->length);
}

}  // namespace signing
