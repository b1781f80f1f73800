/*
 * Checks UTF-8 one character at a time and repairs what is broken. Validation and lossy decoding
 * both walk the input through utf8_char_length, which looks up the lead byte's rules in lead_of.
 * Validation stops at the first zero length, while decoding uses the reported broken length to
 * step over the damage.
 */
#include "util/utf8.hpp"

namespace util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Lead {
    std::size_t length;                  // bytes of the whole character, 0 for a byte that starts none
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
};

// Overlong forms, surrogates and values past U+10FFFF all show in the second byte, so narrowing
// its range after E0, ED, F0 and F4 is enough; ED A0, which would begin a surrogate, is refused
// there.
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

}  // namespace

// `at` must be below s.size(), because the lead byte is read unchecked.
std::size_t utf8_char_length(std::string_view s, std::size_t at, std::size_t* broken) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t skip = 1;
    auto fail = [&] {
        if (broken != nullptr) *broken = skip;
        return std::size_t{0};
    };
    Lead lead = lead_of(byte(at));
    if (lead.length == 0) return fail();
    if (lead.length == 1) return 1;
    if (at + 1 >= s.size() || byte(at + 1) < lead.lo || byte(at + 1) > lead.hi) return fail();
    // From here `skip` counts the bytes accepted so far: E2 82 41 fails at 41 with `broken` 2, so
    // the decoder emits one replacement and keeps the "A".
    skip = 2;
    for (std::size_t i = 2; i < lead.length; ++i) {
        if (at + i >= s.size() || (byte(at + i) & 0xC0) != 0x80) return fail();
        skip = i + 1;
    }
    return lead.length;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t len = utf8_char_length(bytes, at);
        if (len == 0) return false;
        at += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t skip = 1;
        if (std::size_t len = utf8_char_length(bytes, at, &skip)) {
            out.append(bytes.substr(at, len));
            at += len;
        } else {
            out.append(kReplacement);
            at += skip;
        }
    }
    return out;
}

}  // namespace util
