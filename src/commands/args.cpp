/*
 * Turns the JSON arguments of a command into typed values and words the errors for those that do
 * not fit. `find_arg` looks a key up, and each reader takes one JSON value and gives either the
 * typed value or an error text. The readers know neither key nor command; `invalid_args` can put
 * both around their text.
 */
#include "commands/args.hpp"

#include "util/json.hpp"

namespace commands {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

// A key that holds JSON null is still found and gives a pointer to that null value; nullptr means
// the key is absent or `args` is no object. The pointer reaches into `args`, so it must not
// outlive it.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    if (it == args.end()) return nullptr;
    return &*it;
}

util::Result<std::string> read_text(const nlohmann::json& value) {
    if (!value.is_string()) return util::fail(util::json::invalid_type(value, "a string"));
    return value.get<std::string>();
}

util::Result<util::SecureString> read_secret(const nlohmann::json& value) {
    if (!value.is_string()) return util::fail(util::json::invalid_type(value, "a string"));
    // Reads the string in place, where `get<std::string>()` would leave one more plain copy of the
    // secret in memory.
    return util::SecureString(value.get_ref<const std::string&>());
}

namespace {

// A JSON integer that is not negative (the parser keeps those unsigned;
// values built in code may hold them signed).
std::optional<std::uint64_t> non_negative(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    // Negative numbers and floats end here, even a whole one such as 3.0.
    return std::nullopt;
}

}  // namespace

util::Result<std::uint64_t> read_u64(const nlohmann::json& value) {
    if (auto n = non_negative(value)) return *n;
    return util::fail(util::json::invalid_type(value, "u64"));
}

util::Result<util::Bytes> read_bytes(const nlohmann::json& value) {
    if (!value.is_array()) return util::fail(util::json::invalid_type(value, "a sequence"));
    util::Bytes bytes;
    bytes.reserve(value.size());
    for (const auto& v : value) {
        auto n = non_negative(v);
        // One bad element fails the whole list: [0, 255, 256] stops at 256, and the error
        // describes that element, not the array.
        if (!n || *n > 255) return util::fail(util::json::invalid_type(v, "u8"));
        bytes.push_back(static_cast<std::uint8_t>(*n));
    }
    return bytes;
}

util::Result<bool> read_bool(const nlohmann::json& value) {
    if (!value.is_boolean()) return util::fail(util::json::invalid_type(value, "a boolean"));
    return value.get<bool>();
}

util::Result<std::vector<std::string>> read_text_list(const nlohmann::json& value) {
    if (!value.is_array()) return util::fail(util::json::invalid_type(value, "a sequence"));
    std::vector<std::string> texts;
    for (const auto& v : value) {
        auto text = read_text(v);
        // The first element that is not a string ends the reading with its own error; an empty
        // array gives an empty list.
        if (!text) return util::fail(text.error());
        texts.push_back(std::move(*text));
    }
    return texts;
}

// For records, the field rules stay with the module that owns the type, and its error text passes
// through unchanged.
util::Result<pkcs11::TokenInfo> read_token(const nlohmann::json& value) { return pkcs11::token_info_from_json(value); }

util::Result<pkcs11::CertInfo> read_cert(const nlohmann::json& value) { return pkcs11::cert_info_from_json(value); }

util::Result<signing::pdf::Placement> read_placement(const nlohmann::json& value) {
    return signing::pdf::placement_from_json(value);
}

}  // namespace commands
