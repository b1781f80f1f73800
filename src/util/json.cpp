#include "util/json.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace util::json {

namespace {

using nlohmann::json;

// Builds the value in the same pass that checks it. Open containers sit on an
// explicit stack, so nothing recurses however deep the text goes, and the
// depth is refused before a container is opened past kMaxDepth. Each object
// is its own record of the keys seen: a key is inserted when it is read, and
// an insert that finds the key already there is the repeat. Strings and keys
// are moved out of the lexer's buffer, never copied.
class StrictBuilder : public nlohmann::json_sax<json> {
public:
    std::optional<ParseError> error;
    json root;

    bool null() override { return add(nullptr); }
    bool boolean(bool v) override { return add(v); }
    bool number_integer(number_integer_t v) override { return add(v); }
    bool number_unsigned(number_unsigned_t v) override { return add(v); }
    bool number_float(number_float_t v, const string_t&) override { return add(v); }
    bool string(string_t& v) override { return add(std::move(v)); }
    bool binary(binary_t& v) override { return add(json::binary(std::move(v))); }
    bool start_object(std::size_t) override { return open(json::value_t::object); }
    bool key(string_t& name) override {
        auto [it, inserted] = open_.back()->get_ref<json::object_t&>().try_emplace(std::move(name));
        if (!inserted) {
            error = ParseError{ParseError::Kind::kDuplicateKey, "duplicate field `" + it->first + "`"};
            return false;
        }
        member_ = &it->second;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::value_t::array); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = ParseError{ParseError::Kind::kMalformed, e.what()};
        return false;
    }

private:
    // Places a finished value where the text puts it: the root, the next
    // element of the open array, or the member whose key was just read.
    json* place(json&& value) {
        if (open_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *open_.back();
        if (parent.is_array()) return &parent.get_ref<json::array_t&>().emplace_back(std::move(value));
        *member_ = std::move(value);
        return member_;
    }
    bool add(json&& value) {
        place(std::move(value));
        return true;
    }
    // An open container is always the last thing placed in its parent, so the
    // pointers on the stack stay valid while its siblings are still to come.
    bool open(json::value_t type) {
        if (open_.size() == kMaxDepth) {
            error = ParseError{ParseError::Kind::kTooDeep,
                               "nesting deeper than " + std::to_string(kMaxDepth) + " levels"};
            return false;
        }
        open_.push_back(place(json(type)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    std::vector<json*> open_;
    json* member_ = nullptr;
};

}  // namespace

std::expected<json, ParseError> parse_checked(std::string_view text) {
    StrictBuilder builder;
    if (!json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true))
        return std::unexpected(builder.error.value_or(ParseError{ParseError::Kind::kMalformed, "invalid JSON"}));
    return std::move(builder.root);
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
