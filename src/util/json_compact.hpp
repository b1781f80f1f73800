#pragma once
// The compact JSON writer of everything the bridge sends or signs: no white
// space, object keys in ascending byte order (upper-case before lower-case),
// and in strings only the quotation mark, the backslash and the control
// characters escaped. The texts are signed, so the form must never drift.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/encoding.hpp"

namespace util {

// Integers in decimal; other numbers in their shortest round-trip form, laid
// out as a web page writes a number: positional from 1e-6 to below 1e21 (a
// whole one with ".0", 1.0), else with a bare exponent (1e-7, 1e21,
// 1.5e300); numbers that are not finite as null. Invalid
// UTF-8 in a string is written as U+FFFD. The writer keeps its own stack, so
// no nesting depth can exhaust the call stack.
std::string write_compact(const nlohmann::json& value);
std::string write_compact(const nlohmann::ordered_json& value);

// Appends `text` as a quoted JSON string by the rules above.
void append_json_string(std::string& out, std::string_view text);
// The same into bytes. It appends at most 2 + 6 * text.size() bytes, so a
// caller that reserved that room first (a secret's buffer, wiped after use)
// sees no reallocation leave a copy behind.
void append_json_string(Bytes& out, std::string_view text);

}  // namespace util
