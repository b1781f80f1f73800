#include "util/json.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace util::json {

namespace {

using nlohmann::json;

// Tracks the keys of each open object and the depth; refuses before building.
class StrictCheck : public nlohmann::json_sax<json> {
public:
    std::optional<ParseError> error;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        if (!enter()) return false;
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& name) override {
        if (keys_.back().insert(name).second) return true;
        error = ParseError{ParseError::Kind::kDuplicateKey, "duplicate field `" + name + "`"};
        return false;
    }
    bool end_object() override {
        keys_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = ParseError{ParseError::Kind::kMalformed, e.what()};
        return false;
    }

private:
    bool enter() {
        if (++depth_ <= kMaxDepth) return true;
        error = ParseError{ParseError::Kind::kTooDeep, "nesting deeper than " + std::to_string(kMaxDepth) + " levels"};
        return false;
    }

    std::size_t depth_ = 0;
    std::vector<std::set<std::string>> keys_;
};

}  // namespace

std::expected<json, ParseError> parse_checked(std::string_view text) {
    StrictCheck check;
    if (!json::sax_parse(text, &check, json::input_format_t::json, /*strict=*/true))
        return std::unexpected(check.error.value_or(ParseError{ParseError::Kind::kMalformed, "invalid JSON"}));
    // The text is now known to be well-formed, shallow and free of repeats.
    return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

Result<json> parse(std::string_view text) {
    auto value = parse_checked(text);
    if (!value) return fail(Kind::Parse, std::move(value.error().text));
    return std::move(*value);
}

std::string invalid_type(const json& value, std::string_view expected) {
    std::string found;
    switch (value.type()) {
        case json::value_t::null: found = "null"; break;
        case json::value_t::boolean: found = "boolean `" + value.dump() + "`"; break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: found = "integer `" + value.dump() + "`"; break;
        case json::value_t::number_float: found = "floating point `" + value.dump() + "`"; break;
        case json::value_t::string: found = "string " + value.dump(); break;
        case json::value_t::array: found = "sequence"; break;
        case json::value_t::object: found = "map"; break;
        default: found = "value"; break;
    }
    return "invalid type: " + found + ", expected " + std::string(expected);
}

Result<std::vector<const json*>> record_fields(const json& value, std::string_view record,
                                               std::span<const std::string_view> fields,
                                               std::span<const std::size_t> optional) {
    std::vector<const json*> out(fields.size(), nullptr);
    if (value.is_array()) {
        if (value.size() != fields.size())
            return fail(Kind::Parse, "invalid length " + std::to_string(value.size()) + ", expected " +
                                         std::string(record) + " with " + std::to_string(fields.size()) + " elements");
        for (std::size_t i = 0; i < fields.size(); ++i) out[i] = &value[i];
        return out;
    }
    if (!value.is_object()) return fail(Kind::Parse, invalid_type(value, record));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto it = value.find(fields[i]);
        if (it != value.end()) {
            out[i] = &*it;
        } else if (std::find(optional.begin(), optional.end(), i) == optional.end()) {
            return fail(Kind::Parse, "missing field `" + std::string(fields[i]) + "`");
        }
    }
    return out;
}

}  // namespace util::json
