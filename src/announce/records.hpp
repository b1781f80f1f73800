#pragma once
// Announcement records: reading them from the feed document, writing them for
// the front-end, and choosing those that apply to the running version.
// Nothing here holds state.
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace announce {

struct Announcement {
    std::string id;  // matched byte for byte against the notified store
    std::string title;
    std::optional<std::string> url;
    std::optional<std::string> min_version;  // inclusive
    std::optional<std::string> max_version;  // inclusive

    // One record from an object with named keys or an array of two to five
    // values in declared order. Unknown keys are skipped; null in an optional
    // place means absent.
    static util::Result<Announcement> deserialize(const nlohmann::json& value);

    // The records as one compact JSON array, every key written (absent as
    // null) in declared order, non-ASCII text unescaped.
    static std::string serialize(const std::vector<Announcement>& records);

    bool operator==(const Announcement&) const = default;
};

// The same list as a JSON value, keys in declared order, for answers that
// carry values, not text.
nlohmann::ordered_json to_json(const std::vector<Announcement>& records);

// The feed document: one record, or an array of records. Tried as one record
// first, so a short array of strings is one announcement. Any bad element
// fails the whole document, and so does a key repeated anywhere in it.
util::Result<std::vector<Announcement>> read_payload(std::string_view document);

// Versions compared as lists of numbers cut at '.', '-' and '+'; a part that
// is not all digits, or too large for 64 bits, counts as 0, as does a missing one.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// The records whose id is not blank and whose bounds hold `version`, in order.
std::vector<Announcement> applicable(std::vector<Announcement> records, std::string_view version);

}  // namespace announce
