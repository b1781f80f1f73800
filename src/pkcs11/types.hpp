#pragma once
// The token layer's records: a token found by a scan, and the scan's health.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace pkcs11 {

// One token found by a scan. Its identity is (label, serial); `slot_id` is
// only its position among its driver's slots with a token at scan time.
struct TokenInfo {
    std::uint64_t slot_id = 0;
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serial;
    std::string driver_path;

    bool operator==(const TokenInfo&) const = default;
};

// Keys in declared order.
nlohmann::ordered_json to_json(const TokenInfo& token);
// Compact text.
std::string to_json_text(const TokenInfo& token);

// Reads an object (keys in any order, others ignored, all six required) or an
// array of exactly six values in declared order.
util::Result<TokenInfo> token_info_from_json(const nlohmann::json& value);
// Same from text; a repeated key is refused.
util::Result<TokenInfo> token_info_from_json_text(std::string_view text);

// The scan state answered to the front-end's health poll.
struct TokenHealth {
    bool scanning = false;
    std::uint64_t scan_ms = 0;
    std::optional<std::uint64_t> last_ok_ms;
    std::optional<bool> card_present;  // always none
    bool card_busy = false;            // always false
    bool stalled = false;
    std::optional<std::string> last_error;
    std::optional<std::string> log_path;

    bool operator==(const TokenHealth&) const = default;
};

nlohmann::ordered_json to_json(const TokenHealth& health);
std::string to_json_text(const TokenHealth& health);

}  // namespace pkcs11
