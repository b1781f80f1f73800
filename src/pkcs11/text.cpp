/*
 * Turns raw driver bytes and paths into valid UTF-8 text. Fields are decoded first and trimmed
 * afterwards, because the trimming walks whole characters and relies on well-formed sequences.
 */
#include "pkcs11/text.hpp"

#include <cstdint>

#include "util/utf8.hpp"

namespace pkcs11 {

namespace {

// Takes code points, not bytes: 0xA0 is also the second byte of "à" (C3 A0), which a test on bytes
// would cut in half.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Expects a complete, valid sequence of len bytes at that position. For C2 A0 it joins 0x02 << 6
// and 0x20 into 0xA0, the no-break space.
char32_t decode_at(std::string_view s, std::size_t at, std::size_t len) {
    auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[at + i])); };
    switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string token_field_text(const unsigned char* field, std::size_t width) {
    std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(field), width));
    while (!text.empty() && text.back() == ' ') text.pop_back();

    // Trim Unicode white space at both ends, character by character.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = util::utf8_char_length(text, begin);
        if (!is_unicode_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes to the start of the last character. "Card" followed
        // by C2 A0 has end 6; start goes from 5 to 4, the no-break space is dropped, and "d" stops
        // the loop.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_unicode_space(decode_at(text, start, end - start))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace pkcs11
