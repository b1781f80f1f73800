#pragma once
// A small DER reader: one element header at a time, definite lengths only,
// never a read past the data. Offsets are into the span the caller passes, so
// a caller bounding a walk to one constructed value passes `data.first(end)`
// and keeps its offsets.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

namespace util::der {

struct Element {
    std::uint8_t tag = 0;
    std::size_t start = 0;    // offset of the tag
    std::size_t content = 0;  // offset of the content
    std::size_t length = 0;
    std::size_t end() const { return content + length; }
};

enum class HeaderError {
    kNoTag,              // `pos` is at or past the end
    kNoLength,           // the data ends after the tag
    kUnsupportedLength,  // indefinite, or more length bytes than allowed
    kTruncatedLength,    // the data ends inside the length bytes
};

// The tag and length of the element at `pos`, with at most `max_length_bytes`
// bytes of long-form length. The content may still run past the data.
std::expected<Element, HeaderError> read_header(std::span<const std::uint8_t> data, std::size_t pos,
                                                std::size_t max_length_bytes = sizeof(std::size_t));

// The element at `pos` when its header reads and its content lies inside `data`.
std::optional<Element> read_element(std::span<const std::uint8_t> data, std::size_t pos);

}  // namespace util::der
