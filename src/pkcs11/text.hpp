#pragma once
// Text from drivers: fixed-width, blank-padded fields and byte strings that
// may not be valid UTF-8.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace pkcs11 {

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path as text, invalid sequences replaced.
std::string path_text(const std::filesystem::path& path);

// A blank-padded token information field: decoded lossily, trailing blanks
// removed, then Unicode white space trimmed at both ends.
std::string token_field_text(const unsigned char* field, std::size_t width);

}  // namespace pkcs11
