#include "pkcs11/text.hpp"

#include <cstdint>

namespace pkcs11 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Lead {
    std::size_t length;           // bytes of the whole character, 0 for a byte that starts none
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
};

Lead lead_of(unsigned char b) {
    if (b < 0x80) return {1};
    if (b >= 0xC2 && b <= 0xDF) return {2};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    if (b >= 0xF1 && b <= 0xF3) return {4};
    return {0};
}

// Scans the character at `at`: returns its length when valid, else 0 and
// sets `skip` to the maximal prefix of a would-be character (at least 1), so
// that each broken character becomes exactly one replacement character.
std::size_t scan_char(std::string_view s, std::size_t at, std::size_t& skip) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    Lead lead = lead_of(byte(at));
    skip = 1;
    if (lead.length == 0) return 0;
    if (lead.length == 1) return 1;
    if (at + 1 >= s.size() || byte(at + 1) < lead.lo || byte(at + 1) > lead.hi) return 0;
    skip = 2;
    for (std::size_t i = 2; i < lead.length; ++i) {
        if (at + i >= s.size() || (byte(at + i) & 0xC0) != 0x80) return 0;
        skip = i + 1;
    }
    return lead.length;
}

std::size_t valid_sequence(std::string_view s, std::size_t at) {
    std::size_t skip;
    return scan_char(s, at, skip);
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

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

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t skip;
        if (std::size_t len = scan_char(bytes, at, skip)) {
            out.append(bytes.substr(at, len));
            at += len;
        } else {
            out.append(kReplacement);
            at += skip;
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string token_field_text(const unsigned char* field, std::size_t width) {
    std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(field), width));
    while (!text.empty() && text.back() == ' ') text.pop_back();

    // Trim Unicode white space at both ends, character by character.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = valid_sequence(text, begin);
        if (!is_unicode_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_unicode_space(decode_at(text, start, end - start))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace pkcs11
