#pragma once
// The one JSON reader for everything that comes from outside: records, command
// arguments, page messages, settings and downloaded documents.
//
// It is stricter than nlohmann's own parse: a key repeated in any object is
// refused (the parser would silently keep the last one), and nesting deeper
// than kMaxDepth is a parse error. One pass checks and builds: the value grows
// on an explicit stack that never recurses, refused before it gets too deep,
// and strings are moved into it rather than copied; long string values are
// decoded straight into place, so a large message costs about twice its size (its
// size once through parse_taking). Integers keep all 64 bits;
// strings must be valid UTF-8. Only JSON white space may follow the value; a
// raw NUL byte is refused wherever it stands (nlohmann's lexer alone would
// take it for the end of the text).
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace util::json {

inline constexpr std::size_t kMaxDepth = 128;

struct ParseError {
    enum class Kind { kMalformed, kDuplicateKey, kTooDeep };
    Kind kind;
    std::string text;  // "duplicate field `{key}`", "nesting deeper than 128
                       // levels", or the parser's message for malformed text
};

std::expected<nlohmann::json, ParseError> parse_checked(std::string_view text);
// The same, with string values of `long_string_bytes` and more decoded here
// rather than by nlohmann's lexer (parse_checked uses 64 KiB). Tests and the
// fuzzing harness compare the two ways on the same text.
std::expected<nlohmann::json, ParseError> parse_checked(std::string_view text, std::size_t long_string_bytes);

// parse_checked with the error's text.
Result<nlohmann::json> parse(std::string_view text);

// parse, taking the text's storage when it succeeds: the largest long string
// value is decoded in place and becomes that value, so a message carrying one
// large value costs about its size rather than twice it. `text` is left empty
// on success and untouched on failure.
Result<nlohmann::json> parse_taking(std::string& text);
// The same with its own threshold for long values, for the fuzzing harness.
Result<nlohmann::json> parse_taking(std::string& text, std::size_t long_string_bytes);

// "invalid type: string \"x\", expected {expected}" and the like: how a record
// reader reports a value of the wrong kind.
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// A record is sent either as an object with named fields or as an array of
// the values in declared order. Returns one pointer per field (null for an
// optional field that is absent), or "invalid length N, expected {record}
// with K elements", "missing field `f`", or invalid_type(value, record).
// `optional` lists the indexes of fields that may be missing from an object.
Result<std::vector<const nlohmann::json*>> record_fields(const nlohmann::json& value, std::string_view record,
                                                         std::span<const std::string_view> fields,
                                                         std::span<const std::size_t> optional = {});

}  // namespace util::json
