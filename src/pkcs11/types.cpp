/*
 * Converts the token and health records to JSON and reads token records back. Reading narrows in
 * steps, from text to a parsed value, to six values in declared order, to typed fields, and the
 * first failure ends it with that step's error. Writing fills an ordered object, so the order of
 * the assignments is the order of the keys in the output.
 */
#include "pkcs11/types.hpp"

#include <array>

#include "util/json.hpp"

namespace pkcs11 {

namespace {

constexpr std::string_view kRecord = "struct TokenInfo";
using util::json::invalid_type;

// The order is a contract with from_values, which picks values by position: the slot number first,
// then the five texts.
constexpr std::array<std::string_view, 6> kFields = {"slot_id", "label", "manufacturer", "model", "serial", "driver_path"};

util::Result<std::uint64_t> read_u64(const nlohmann::json& v) {
    // nlohmann::json counts unsigned numbers as integers too, so the unsigned test must come
    // first. -1 fails it and gets the "invalid value" text from the next test; 1.5 or "7" reaches
    // the type error.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return util::fail("invalid value: integer `" + v.dump() + "`, expected u64");
    return util::fail(invalid_type(v, "u64"));
}

util::Result<std::string> read_string(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return util::fail(invalid_type(v, "a string"));
}

// Fills a TokenInfo from its six values in declared order.
util::Result<TokenInfo> from_values(const std::vector<const nlohmann::json*>& values) {
    TokenInfo token;
    auto slot = read_u64(*values[0]);
    if (!slot) return util::fail(slot.error());
    token.slot_id = *slot;
    // Entry i takes values[i + 1], because value 0 is the slot number; the last round, i = 4,
    // fills driver_path from values[5].
    std::string* texts[] = {&token.label, &token.manufacturer, &token.model, &token.serial, &token.driver_path};
    for (std::size_t i = 0; i < 5; ++i) {
        auto text = read_string(*values[i + 1]);
        if (!text) return util::fail(text.error());
        *texts[i] = std::move(*text);
    }
    return token;
}

}  // namespace

nlohmann::ordered_json to_json(const TokenInfo& t) {
    nlohmann::ordered_json j;
    j["slot_id"] = t.slot_id;
    j["label"] = t.label;
    j["manufacturer"] = t.manufacturer;
    j["model"] = t.model;
    j["serial"] = t.serial;
    j["driver_path"] = t.driver_path;
    return j;
}

std::string to_json_text(const TokenInfo& t) { return to_json(t).dump(); }

util::Result<TokenInfo> token_info_from_json(const nlohmann::json& value) {
    // This must succeed before from_values runs, since that indexes six pointers without checking
    // the count.
    auto values = util::json::record_fields(value, kRecord, kFields);
    if (!values) return util::fail(values.error());
    return from_values(*values);
}

util::Result<TokenInfo> token_info_from_json_text(std::string_view text) {
    auto value = util::json::parse(text);
    if (!value) return util::fail(value.error());
    return token_info_from_json(*value);
}

nlohmann::ordered_json to_json(const TokenHealth& h) {
    nlohmann::ordered_json j;
    j["scanning"] = h.scanning;
    j["scan_ms"] = h.scan_ms;
    // An empty optional is written as null, so the key is still there. The test is on presence,
    // not on the value: a time of 0 is written as 0, and a present false below as false.
    j["last_ok_ms"] = h.last_ok_ms ? nlohmann::ordered_json(*h.last_ok_ms) : nullptr;
    j["card_present"] = h.card_present ? nlohmann::ordered_json(*h.card_present) : nullptr;
    j["card_busy"] = h.card_busy;
    j["stalled"] = h.stalled;
    j["last_error"] = h.last_error ? nlohmann::ordered_json(*h.last_error) : nullptr;
    j["log_path"] = h.log_path ? nlohmann::ordered_json(*h.log_path) : nullptr;
    return j;
}

std::string to_json_text(const TokenHealth& h) { return to_json(h).dump(); }

}  // namespace pkcs11
