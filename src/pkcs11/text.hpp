#pragma once
// Text from drivers: fixed-width, blank-padded fields and byte strings that
// may not be valid UTF-8.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace pkcs11 {

using util::is_valid_utf8;
using util::utf8_lossy;

// A path as text, invalid sequences replaced.
std::string path_text(const std::filesystem::path& path);

// A blank-padded token information field: decoded lossily, trailing blanks
// removed, then Unicode white space trimmed at both ends.
std::string token_field_text(const unsigned char* field, std::size_t width);

}  // namespace pkcs11
