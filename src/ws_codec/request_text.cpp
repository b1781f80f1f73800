#include "ws_codec/request_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/json_compact.hpp"

namespace ws_server {
namespace {

// The character starting at byte `at`, and where the next one starts. A byte
// that starts no valid UTF-8 sequence is a character of its own (c < 0).
struct Char {
    UChar32 c;
    std::size_t next;
};

Char char_at(std::string_view text, std::size_t at) {
    auto i = static_cast<std::int32_t>(at);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
    return {c, static_cast<std::size_t>(i)};
}

bool is_space_char(UChar32 c) { return c >= 0 && is_white_space(static_cast<char32_t>(c)); }

std::size_t skip_white_space(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        Char ch = char_at(text, at);
        if (!is_space_char(ch.c)) break;
        at = ch.next;
    }
    return at;
}

// The end of the string literal whose opening quotation mark precedes
// `at`: the index of its closing quotation mark, or npos when it has none.
std::size_t string_end(std::string_view text, std::size_t at) {
    for (; at < text.size(); ++at) {
        if (text[at] == '\\')
            ++at;
        else if (text[at] == '"')
            return at;
    }
    return std::string_view::npos;
}

}  // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = skip_white_space(text, 0);
    std::size_t end = text.size();
    while (end > begin) {
        auto i = static_cast<std::int32_t>(end);
        UChar32 c;
        U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::int32_t>(begin), i, c);
        if (!is_space_char(c)) break;
        end = static_cast<std::size_t>(i);
    }
    return text.substr(begin, end - begin);
}

std::string strip_trailing_commas(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t at = 0; at < text.size();) {
        Char ch = char_at(text, at);
        std::string_view piece = text.substr(at, ch.next - at);
        if (in_string) {
            if (ch.c == '\\' && ch.next < text.size()) {  // the escaped character is ordinary
                ch = char_at(text, ch.next);
                piece = text.substr(at, ch.next - at);
            } else if (ch.c == '"') {
                in_string = false;
            }
        } else if (ch.c == '"') {
            in_string = true;
        } else if (ch.c == ',') {
            std::size_t after = skip_white_space(text, ch.next);
            if (after < text.size() && (text[after] == '}' || text[after] == ']')) piece = {};
        }
        out += piece;
        at = ch.next;
    }
    return out;
}

std::string repair_quot(std::string_view text) {
    static constexpr std::string_view kEntity = "&quot;";
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0;;) {
        std::size_t found = text.find(kEntity, at);
        out += text.substr(at, found - at);
        if (found == std::string_view::npos) return out;
        out.push_back('"');
        at = found + kEntity.size();
    }
}

util::Result<nlohmann::json> parse_request(std::string_view text) {
    auto first = util::json::parse(text);
    if (first) return first;
    return util::json::parse(strip_trailing_commas(repair_quot(text)));
}

std::string mask_otp(std::string_view text, std::size_t max_out) {
    static constexpr std::string_view kName = "\"OTP\"";
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = text.find(kName); at != std::string_view::npos; at = text.find(kName, at)) {
        at += kName.size();
        std::size_t colon = skip_white_space(text, at);
        if (colon >= text.size() || text[colon] != ':') continue;
        std::size_t quote = skip_white_space(text, colon + 1);
        if (quote >= text.size() || text[quote] != '"') continue;
        out += text.substr(copied, quote + 1 - copied);
        out += "***";
        if (out.size() > max_out) return out;
        std::size_t end = string_end(text, quote + 1);
        if (end == std::string_view::npos) return out;
        copied = at = end;
    }
    // Beyond max_out nothing is needed; one byte more shows where a cut falls.
    std::size_t room = max_out == std::string_view::npos ? max_out
                     : out.size() > max_out                ? 0
                                                           : max_out - out.size() + 1;
    out += text.substr(copied, room);
    return out;
}

namespace {

// Replaces every string value of a member named "OTP" (by its decoded name);
// true when one was found.
bool mask_otp_members(nlohmann::json& value) {
    bool found = false;
    std::vector<nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        nlohmann::json* v = pending.back();
        pending.pop_back();
        if (v->is_object()) {
            for (auto& [key, member] : v->items()) {
                if (key == "OTP" && member.is_string()) {
                    member = "***";
                    found = true;
                } else if (member.is_structured()) {
                    pending.push_back(&member);
                }
            }
        } else if (v->is_array()) {
            for (auto& element : *v) pending.push_back(&element);
        }
    }
    return found;
}

}  // namespace

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string log_text(std::string_view text, std::size_t max_bytes) {
    // The textual mask finds every "OTP" member of JSON that spells its name
    // plainly. A name written with escapes ("\u004FTP"), or quoted with
    // "&quot;" for the repair to mend, is only found in what the dispatcher
    // reads; such a text is shown in that form, masked and compact.
    if (text.find("\\u") != std::string_view::npos || text.find("&quot;") != std::string_view::npos) {
        if (auto parsed = parse_request(text); parsed && mask_otp_members(*parsed))
            return std::string(cut_at_char_boundary(util::write_compact(*parsed), max_bytes));
    }
    return std::string(cut_at_char_boundary(mask_otp(text, max_bytes), max_bytes));
}

std::string to_hex(std::span<const std::uint8_t> bytes) { return util::hex_lower(bytes); }

std::string normalize_serial(std::string_view text) {
    std::string kept;
    for (std::size_t at = 0; at < text.size();) {
        Char ch = char_at(text, at);
        if (!is_space_char(ch.c) && ch.c != '-' && ch.c != ':') kept += text.substr(at, ch.next - at);
        at = ch.next;
    }
    auto upper = icu::UnicodeString::fromUTF8(kept);
    upper.toUpper(icu::Locale::getRoot());
    std::string out;
    upper.toUTF8String(out);
    return out;
}

bool serials_match(std::string_view a, std::string_view b) { return normalize_serial(a) == normalize_serial(b); }

std::string data_preview(std::string_view data_text) {
    constexpr std::size_t kPreviewChars = 80;
    std::size_t at = 0;
    for (std::size_t count = 0; count < kPreviewChars && at < data_text.size(); ++count)
        at = char_at(data_text, at).next;
    if (at == data_text.size()) return std::string(data_text);
    return std::string(data_text.substr(0, at)) + "\u2026";
}

}  // namespace ws_server
