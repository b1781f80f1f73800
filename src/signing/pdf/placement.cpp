#include "signing/pdf/placement.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace signing::pdf {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kFields = {"nx", "ny", "nw", "nh", "page"};

util::Status invalid_type(const json& v, std::string_view expected) {
    return util::fail(util::json::invalid_type(v, expected));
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
    constexpr std::size_t kOptional[] = {3};  // nh may be missing from an object
    auto values = util::json::record_fields(value, "struct Placement", kFields, kOptional);
    if (!values) return util::fail(values.error());
    static const json null_value;
    return read_fields([&](int i) -> const json& {
        const json* v = (*values)[static_cast<std::size_t>(i)];
        return v ? *v : null_value;
    });
}

util::Result<Placement> placement_from_json_text(std::string_view text) {
    auto value = util::json::parse_checked(text);
    if (!value) {
        if (value.error().kind == util::json::ParseError::Kind::kDuplicateKey) return util::fail(value.error().text);
        return util::fail("invalid JSON for struct Placement");
    }
    return placement_from_json(*value);
}

namespace {

// A decimal page number from 1 (digits only, one leading "+" allowed, at most
// the largest 64-bit value); none for anything else.
std::optional<std::uint64_t> page_number(std::string_view page) {
    std::string_view digits = page;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return std::nullopt;
    return n;
}

}  // namespace

std::vector<std::size_t> select_pages(std::string_view page, std::size_t page_count) {
    std::vector<std::size_t> all(page_count);
    for (std::size_t i = 0; i < page_count; ++i) all[i] = i;
    if (page_count == 0) return all;
    if (page == "first") return {0};
    if (page == "last") return {page_count - 1};
    const auto n = page_number(page);
    if (n && *n <= page_count) return {static_cast<std::size_t>(*n - 1)};
    return all;
}

bool selects_every_page(std::string_view page) {
    return page != "first" && page != "last" && !page_number(page);
}

}  // namespace signing::pdf
