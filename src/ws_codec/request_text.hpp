#pragma once
// Text helpers of the bridge: the repair of slightly malformed requests, the
// shapes of log lines that carry page texts, and small conversions.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace ws_server {

// Unicode White_Space (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view text);

// Drops each comma outside string literals whose next character other than
// white space is "}" or "]"; the white space stays, nothing else changes.
std::string strip_trailing_commas(std::string_view text);

// Pages that HTML-escape their JSON: every "&quot;" becomes a quotation mark,
// inside string values too.
std::string repair_quot(std::string_view text);

// A page message as the dispatcher reads it: strict JSON, else the same
// after repair_quot and strip_trailing_commas (whose error is the answer
// when both fail).
util::Result<nlohmann::json> parse_request(std::string_view text);

// Replaces the contents of every JSON string that follows the member name
// "OTP" and a colon by "***". A value whose closing quotation mark is missing
// is masked to the end of the text.
// Stops once the masked text is longer than `max_out` bytes.
std::string mask_otp(std::string_view text, std::size_t max_out = std::string_view::npos);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary; a shorter text stays whole and nothing marks the cut.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Byte limits of the log lines that carry page texts.
inline constexpr std::size_t kMessageLogLimit = 500;  // "recv", "resp"
inline constexpr std::size_t kStreamLogLimit = 120;   // "stream"
inline constexpr std::size_t kFailureLogLimit = 200;  // failure lines

// A page text as a log line may show it: masked, then cut. A text whose
// "OTP" member the textual mask could miss (its name written with escapes,
// its quotation marks as "&quot;") is shown as parse_request reads it, every
// "OTP" string masked, in compact form.
std::string log_text(std::string_view text, std::size_t max_bytes);

// Two lower-case hexadecimal digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Serial numbers as people type them: white space, "-" and ":" removed, the
// rest upper-cased by the full Unicode mapping.
std::string normalize_serial(std::string_view text);
bool serials_match(std::string_view a, std::string_view b);

// The pop-up's preview of a data text: whole up to 80 characters, else the
// first 80 followed by "…".
std::string data_preview(std::string_view data_text);

}  // namespace ws_server
