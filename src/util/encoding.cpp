/*
 * Converts bytes to and from base64 and hex text, and quotes text for logs. The decoders check
 * every symbol and return an error in place of partial output. Base64 decoding looks symbols up in
 * a table built at compile time from the encoder's own alphabet, so the two directions cannot
 * disagree; hex decoding goes through hex_value.
 */
#include "util/encoding.hpp"

#include <cstdio>

#include <array>

namespace util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_reverse() {
    std::array<int, 256> table{};
    // -1 marks bytes outside the alphabet, since 0 is the value of 'A'. '=' is among them, so one
    // that stands before the trailing padding is reported as an invalid symbol.
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kReverse = make_reverse();

std::string to_hex(std::span<const std::uint8_t> data, const char* digits) {
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

}  // namespace

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        // One byte fills 8 of the 12 bits in two symbols and zeros fill the rest, as base64_decode
        // demands: 4d becomes "TQ==".
        std::uint32_t n = data[i] << 16;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

Result<Bytes> base64_decode(std::string_view text) {
    // Symbols first, so that any stray byte is named wherever it stands
    // (a data URL fails on its colon whatever its length); then the length and
    // the padding.
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '=') --end;
    for (std::size_t i = 0; i < end; ++i)
        if (kReverse[static_cast<unsigned char>(text[i])] < 0)
            return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
                        std::to_string(i) + ".");
    const std::size_t pad = text.size() - end;
    // A lone last symbol carries only 6 bits, too few for a byte.
    if (end % 4 == 1) return fail("Invalid input length: " + std::to_string(end));
    // The limit on pad is needed besides the length test: "====" has a length divisible by four.
    if (pad > 2 || text.size() % 4 != 0) return fail("Invalid padding");

    Bytes out;
    out.reserve(end / 4 * 3 + 2);
    std::uint32_t n = 0;
    int bits = 0;
    for (std::size_t i = 0; i < end; ++i) {
        n = (n << 6) | static_cast<std::uint32_t>(kReverse[static_cast<unsigned char>(text[i])]);
        bits += 6;
        // n holds the bits not yet written, fewer than 8 between symbols. For "QUI=" the symbols
        // 16, 20 and 8 yield the bytes 41 and 42 and leave two zero bits; "QUJ=" leaves 01 and is
        // refused below.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(n >> bits));
            n &= (1u << bits) - 1;
        }
    }
    // Canonical form: the bits that padding leaves over must be zero.
    if (n != 0)
        return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[end - 1])) + ", offset " +
                    std::to_string(end - 1) + ".");
    return out;
}

std::string hex_upper(std::span<const std::uint8_t> data) { return to_hex(data, "0123456789ABCDEF"); }
std::string hex_lower(std::span<const std::uint8_t> data) { return to_hex(data, "0123456789abcdef"); }

Result<Bytes> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return fail("odd number of hex digits");
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        // The offset is that of the pair, so "4g" reports 0.
        if (hi < 0 || lo < 0) return fail("invalid hex digit at offset " + std::to_string(i));
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

}  // namespace util
