/*
 * Decodes an element's tag and length into offsets from the start of the caller's span.
 * read_element builds on read_header and also requires the content to fit.
 */
#include "util/der_reader.hpp"

namespace util::der {

std::expected<Element, HeaderError> read_header(std::span<const std::uint8_t> data, std::size_t pos,
                                                std::size_t max_length_bytes) {
    if (pos >= data.size()) return std::unexpected(HeaderError::kNoTag);
    Element e{data[pos], pos, 0, 0};
    std::size_t at = pos + 1;
    if (at >= data.size()) return std::unexpected(HeaderError::kNoLength);
    std::uint8_t first = data[at++];
    if (first < 0x80) {
        e.length = first;
    } else {
        std::size_t n = first & 0x7f;
        // 0x80 gives n = 0, the indefinite form; the sizeof limit keeps the shifts below from
        // losing high bits.
        if (n == 0 || n > max_length_bytes || n > sizeof(std::size_t))
            return std::unexpected(HeaderError::kUnsupportedLength);
        if (data.size() - at < n) return std::unexpected(HeaderError::kTruncatedLength);
        for (std::size_t i = 0; i < n; ++i) e.length = (e.length << 8) | data[at++];
    }
    e.content = at;
    return e;
}

std::optional<Element> read_element(std::span<const std::uint8_t> data, std::size_t pos) {
    auto e = read_header(data, pos);
    // Subtracting cannot wrap, because read_header leaves content at or before the end; adding a
    // huge length to it could.
    if (!e || e->length > data.size() - e->content) return std::nullopt;
    return *e;
}

}  // namespace util::der
