#pragma once
// Base64 (standard alphabet, "=" padding) and hex.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace util {

using Bytes = std::vector<std::uint8_t>;

std::string base64_encode(std::span<const std::uint8_t> data);
// Accepts only canonical input: length a multiple of four, padding only at the
// end, and zero bits in what the padding leaves over. No white space. The
// errors: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}"
// (n symbols cannot end a quantum), "Invalid padding", "Invalid last symbol
// {byte}, offset {i}.".
Result<Bytes> base64_decode(std::string_view text);

// The value of one hex digit (either case), or -1.
int hex_value(char c);

std::string hex_upper(std::span<const std::uint8_t> data);
std::string hex_lower(std::span<const std::uint8_t> data);
Result<Bytes> hex_decode(std::string_view text);

// `text` double-quoted for a log line: quotes and backslashes escaped, \n \r
// \t \0 as such, other control characters as \u{..}.
std::string debug_quoted(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace util
