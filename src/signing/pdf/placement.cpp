#include "signing/pdf/placement.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

namespace signing::pdf {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kFields = {"nx", "ny", "nw", "nh", "page"};

// How the reader names an unexpected value, as in "invalid type: string \"x\"".
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::string: return "string " + v.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

util::Status invalid_type(const json& v, std::string_view expected) {
    return util::fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

util::Result<double> read_number(const json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64").error());
    return v.get<double>();
}

util::Result<std::optional<double>> read_optional_number(const json& v) {
    if (v.is_null()) return std::optional<double>{};
    auto n = read_number(v);
    if (!n) return util::fail(n.error());
    return std::optional<double>(*n);
}

util::Result<std::string> read_text(const json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string").error());
    return v.get<std::string>();
}

// Reads the five values in field order; `get(i)` gives the i-th one or null
// when it is absent (only the fourth may be).
template <class Get>
util::Result<Placement> read_fields(Get get) {
    Placement p;
    double* numbers[] = {&p.nx, &p.ny, &p.nw};
    for (int i = 0; i < 3; ++i) {
        auto n = read_number(get(i));
        if (!n) return util::fail(n.error());
        *numbers[i] = *n;
    }
    auto nh = read_optional_number(get(3));
    if (!nh) return util::fail(nh.error());
    p.nh = *nh;
    auto page = read_text(get(4));
    if (!page) return util::fail(page.error());
    p.page = std::move(*page);
    return p;
}

}  // namespace

Placement default_placement() { return Placement{0.65, 0.8, 0.22, std::nullopt, "all"}; }

util::Result<Placement> placement_from_json(const json& value) {
    if (value.is_array()) {
        if (value.size() != kFields.size())
            return util::fail("invalid length " + std::to_string(value.size()) +
                              ", expected struct Placement with 5 elements");
        return read_fields([&](int i) -> const json& { return value[static_cast<std::size_t>(i)]; });
    }
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Placement").error());
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (i == 3) continue;  // nh may be missing
        if (!value.contains(kFields[i])) return util::fail("missing field `" + std::string(kFields[i]) + "`");
    }
    static const json null_value;
    return read_fields([&](int i) -> const json& {
        auto it = value.find(kFields[static_cast<std::size_t>(i)]);
        return it == value.end() ? null_value : *it;
    });
}

util::Result<Placement> placement_from_json_text(std::string_view text) {
    // The parsed object keeps only one value per key, so a repeated field is
    // caught while parsing: track the keys of the outermost object.
    std::set<std::string> seen;
    std::string duplicate;
    json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            std::string key = parsed.get<std::string>();
            bool known = std::find(kFields.begin(), kFields.end(), key) != kFields.end();
            if (known && !seen.insert(key).second && duplicate.empty()) duplicate = key;
        }
        return true;
    };
    json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded()) return util::fail("invalid JSON for struct Placement");
    if (!duplicate.empty()) return util::fail("duplicate field `" + duplicate + "`");
    return placement_from_json(value);
}

std::vector<std::size_t> select_pages(std::string_view page, std::size_t page_count) {
    std::vector<std::size_t> all(page_count);
    for (std::size_t i = 0; i < page_count; ++i) all[i] = i;
    if (page_count == 0) return all;
    if (page == "first") return {0};
    if (page == "last") return {page_count - 1};
    std::string_view digits = page;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return all;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return all;
    if (n >= 1 && n <= page_count) return {static_cast<std::size_t>(n - 1)};
    return all;
}

}  // namespace signing::pdf
