/*
 * Turns JSON text into a value in two passes over the same text. A SAX pass keeps a set of key
 * names for each open object and stops at the first repeat; a second pass builds the value when no
 * repeat was found. Syntax errors are left to the second pass, so their wording comes from the
 * parser alone.
 */
#include "pkcs11/json_read.hpp"

#include <optional>
#include <set>
#include <vector>

namespace pkcs11 {

namespace {

// A SAX pass that only tracks the keys of each open object.
class DuplicateKeyCheck : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<std::string> duplicate;  // the first repeated key ("" is a key too)

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        open_.emplace_back();
        return true;
    }
    // Checks the name against the innermost open object only: {"a":{"a":1}} passes, while
    // {"a":1,"a":2} stops at the second "a". A key event comes only after start_object, so open_
    // is not empty here.
    bool key(string_t& name) override {
        if (open_.back().insert(name).second) return true;
        duplicate = name;
        return false;  // stops the pass
    }
    bool end_object() override {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    std::vector<std::set<std::string>> open_;
};

}  // namespace

util::Result<nlohmann::json> parse_json_strict(std::string_view text) {
    DuplicateKeyCheck check;
    // The result is ignored because false can mean a repeated key or a syntax error; `duplicate`
    // tells them apart. The last argument lets this pass accept text after the value, which
    // parse() below then rejects.
    nlohmann::json::sax_parse(text, &check, nlohmann::json::input_format_t::json, false);
    if (check.duplicate) return util::fail("duplicate field `" + *check.duplicate + "`");
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return util::fail(e.what());
    }
}

// Scalars are quoted with their value, containers only named, so a large array or object does not
// flood the message. For 5 the text begins "invalid type: integer `5`".
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    std::string found;
    switch (value.type()) {
    case nlohmann::json::value_t::null: found = "null"; break;
    case nlohmann::json::value_t::boolean: found = "boolean `" + value.dump() + "`"; break;
    case nlohmann::json::value_t::number_integer:
        found = "integer `" + value.dump() + "`";
        break;
    case nlohmann::json::value_t::number_unsigned: found = "integer `" + value.dump() + "`"; break;
    case nlohmann::json::value_t::number_float: found = "floating point `" + value.dump() + "`"; break;
    case nlohmann::json::value_t::string: found = "string " + value.dump(); break;
    case nlohmann::json::value_t::array: found = "sequence"; break;
    case nlohmann::json::value_t::object: found = "map"; break;
    default: found = "value"; break;
    }
    return "invalid type: " + found + ", expected " + std::string(expected);
}

}  // namespace pkcs11
