#pragma once
// Reading records sent back by the front-end: JSON text is checked for
// repeated keys before it is parsed (the parser would silently keep the last
// one), and the record readers answer with readable expectation texts.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace pkcs11 {

// Parses JSON text, refusing any object that repeats a key with
// "duplicate field `{key}`" and malformed text with the parser's message.
util::Result<nlohmann::json> parse_json_strict(std::string_view text);

// "invalid type: string \"x\", expected {expected}" and the like: how a
// reader reports a value of the wrong kind.
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

}  // namespace pkcs11
