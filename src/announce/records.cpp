#include "announce/records.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "util/json.hpp"

namespace announce {

namespace {

using nlohmann::json;

constexpr std::string_view kRecord = "struct Announcement";
constexpr std::array<std::string_view, 5> kKeys = {"id", "title", "url", "min_version", "max_version"};

// The value for place `index` of a record (0 id ... 4 max_version); the last
// three may be null, meaning absent.
util::Status read_field(const json& value, std::size_t index, Announcement& out) {
    std::optional<std::string>* optional = nullptr;
    switch (index) {
        case 2: optional = &out.url; break;
        case 3: optional = &out.min_version; break;
        case 4: optional = &out.max_version; break;
        default: break;
    }
    if (optional != nullptr && value.is_null()) return {};
    if (!value.is_string()) return util::fail(util::json::invalid_type(value, "a string"));
    std::string text = value.get<std::string>();
    if (index == 0) out.id = std::move(text);
    else if (index == 1) out.title = std::move(text);
    else *optional = std::move(text);
    return {};
}

util::Result<Announcement> from_object(const json& value) {
    Announcement out;
    std::array<bool, kKeys.size()> seen{};
    // The reader has refused repeated keys already, so each key comes once.
    for (const auto& [key, field] : value.items()) {
        auto it = std::find(kKeys.begin(), kKeys.end(), key);
        if (it == kKeys.end()) continue;
        const auto index = static_cast<std::size_t>(it - kKeys.begin());
        if (auto s = read_field(field, index, out); !s) return util::fail(s.error());
        seen[index] = true;
    }
    for (std::size_t i : {0u, 1u})
        if (!seen[i]) return util::fail("missing field `" + std::string(kKeys[i]) + "`");
    return out;
}

util::Result<Announcement> from_array(const json& value) {
    if (value.size() < 2 || value.size() > kKeys.size())
        return util::fail("invalid length " + std::to_string(value.size()) + ", expected " + std::string(kRecord) +
                          " with 5 elements");
    Announcement out;
    for (std::size_t i = 0; i < value.size(); ++i)
        if (auto s = read_field(value[i], i, out); !s) return util::fail(s.error());
    return out;
}

// One version part as a number: all ASCII digits and within 64 bits, else 0.
std::uint64_t part_value(std::string_view part) {
    std::uint64_t n = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) return 0;
    return n;
}

std::vector<std::uint64_t> version_parts(std::string_view text) {
    std::vector<std::uint64_t> parts;
    for (;;) {
        const std::size_t cut = text.find_first_of(".-+");
        parts.push_back(part_value(text.substr(0, cut)));
        if (cut == std::string_view::npos) return parts;
        text.remove_prefix(cut + 1);
    }
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// True when the text holds nothing but white space. Texts come from the JSON
// reader and are valid UTF-8; a stray byte would count as a visible character.
bool is_blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (len == 0 || i + len > text.size()) return false;
        char32_t c = len == 1 ? lead : lead & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!is_unicode_space(c)) return false;
        i += len;
    }
    return true;
}

nlohmann::ordered_json record_json(const Announcement& a) {
    auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = a.id;
    o["title"] = a.title;
    o["url"] = text(a.url);
    o["min_version"] = text(a.min_version);
    o["max_version"] = text(a.max_version);
    return o;
}

nlohmann::ordered_json records_json(const std::vector<Announcement>& records) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : records) out.push_back(record_json(r));
    return out;
}

}  // namespace

util::Result<Announcement> Announcement::deserialize(const json& value) {
    if (value.is_object()) return from_object(value);
    if (value.is_array()) return from_array(value);
    return util::fail(util::json::invalid_type(value, kRecord));
}

std::string Announcement::serialize(const std::vector<Announcement>& records) {
    // nlohmann's compact form is exactly the wanted one: the short escapes,
    // \u00xx for other control characters, '/' and non-ASCII left as they are.
    return records_json(records).dump(-1, ' ', false, json::error_handler_t::replace);
}

nlohmann::ordered_json to_json(const std::vector<Announcement>& records) { return records_json(records); }

util::Result<std::vector<Announcement>> read_payload(std::string_view document) {
    auto value = util::json::parse(document);
    if (!value) return util::fail(value.error());
    if (auto one = Announcement::deserialize(*value)) return std::vector<Announcement>{std::move(*one)};
    if (value->is_array()) {
        std::vector<Announcement> many;
        for (const auto& element : *value) {
            auto record = Announcement::deserialize(element);
            if (!record) break;
            many.push_back(std::move(*record));
        }
        if (many.size() == value->size()) return many;
    }
    return util::fail("the feed is neither an announcement nor a list of announcements");
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    const auto pa = version_parts(a), pb = version_parts(b);
    for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const std::uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
}

std::vector<Announcement> applicable(std::vector<Announcement> records, std::string_view version) {
    std::erase_if(records, [version](const Announcement& a) {
        return is_blank(a.id) || (a.min_version && compare_versions(version, *a.min_version) < 0) ||
               (a.max_version && compare_versions(version, *a.max_version) > 0);
    });
    return records;
}

}  // namespace announce
