#pragma once
// UTF-8 as Unicode defines it well-formed: no overlong forms, no surrogates,
// nothing past U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// The length of the well-formed character at `at`, or 0 when none starts
// there; then `broken` (when given) receives the length of the maximal
// prefix of one (at least 1), so that each broken character can become
// exactly one replacement character.
std::size_t utf8_char_length(std::string_view s, std::size_t at, std::size_t* broken = nullptr);

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace util
