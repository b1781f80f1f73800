/*
 * Turns the stamp-related parts of a portal request into values the pop-up and the signing code
 * can use. The picture text is checked character by character and then labelled by its decoded
 * bytes, while the placement is read field by field, with a default for each value that is missing
 * or unusable. The last two functions choose between a supplied picture and the one on disk.
 * Nothing here keeps state or reports an error; unusable input becomes a default or no value.
 */
#include "ws_flows/request_stamp.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "util/encoding.hpp"
#include "util/files.hpp"
#include "ws_codec/request_readers.hpp"
#include "ws_codec/request_text.hpp"

namespace ws_server {
namespace {

// Tests the alphabet only, not length or padding: "A=B" passes. That is enough to keep quotes,
// colons and angle brackets out of the data URL.
bool is_base64_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    });
}

// Looks at the leading bytes: "/9j/" decodes to FF D8 FF and gives image/jpeg. Text that does not
// decode or yields under three bytes falls back to PNG.
const char* image_mime(std::string_view base64_text) {
    auto bytes = util::base64_decode(base64_text);
    if (!bytes || bytes->size() < 3) return "image/png";
    const util::Bytes& b = *bytes;
    if (b.size() >= 4 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return "image/png";
    if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
    if (b.size() >= 4 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F' && b[3] == '8') return "image/gif";
    return "image/png";
}

// Decimal text as a number; "+" is allowed like "-", but not both.
std::optional<double> decimal_text(std::string_view text) {
    // std::from_chars accepts a leading minus but no plus, so the plus is removed first. Without
    // the second test "+-5" would read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    double v;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be used up, so "12px" is refused rather than read as 12; empty text
    // fails too.
    if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// A JSON number, or a string that trimmed reads as a decimal number; only
// finite values count, so "NaN" and "inf" never reach page coordinates.
std::optional<double> number_of(const Json* value) {
    std::optional<double> v;
    if (value && value->is_number()) v = value->get<double>();
    if (value && value->is_string()) v = decimal_text(trim_white_space(value->get_ref<const std::string&>()));
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

// A PageNumber of 1 or more wins over SignaturePage. For example, 3 gives "3", while 0 with
// SignaturePage 2 gives "all".
std::string page_of(const Json& request, const Json* location) {
    if (location) {
        auto number = json_int(member(*location, "PageNumber"));
        if (number && *number >= 1) return std::to_string(*number);
    }
    auto signature_page = json_int(member(request, "SignaturePage"));
    if (signature_page == 1) return "last";
    if (signature_page == 2) return "all";
    return "first";
}

}  // namespace

std::optional<std::string> request_stamp_data_url(const nlohmann::json& request) {
    const Json* stamp = member(request, "Stamp");
    if (!stamp || !stamp->is_string()) return std::nullopt;
    std::string_view text = trim_white_space(stamp->get_ref<const std::string&>());
    if (text.empty() || !is_base64_text(text)) return std::nullopt;
    return "data:" + std::string(image_mime(text)) + ";base64," + std::string(text);
}

signing::pdf::Placement resolve_auto_placement(const nlohmann::json& request) {
    const Json* location = member(request, "SignLocation");
    // A location that is no object counts as absent: position and size take their defaults, but
    // SignaturePage still applies.
    if (location && !location->is_object()) location = nullptr;
    auto field = [&](const char* key) { return location ? number_of(member(*location, key)) : std::nullopt; };

    signing::pdf::Placement p;
    p.page = page_of(request, location);
    auto x = field("LocationX"), y = field("LocationY"), w = field("Width"), h = field("Height");
    // Percentages become fractions of the page: LocationX 50 gives 0.5 and 150 is held at 1.0.
    // Sizes are clamped while still percentages, so Width 80 becomes 50 and then 0.5, and Width 2
    // becomes 0.05.
    p.nx = x ? std::clamp(*x / 100, 0.0, 1.0) : 0.0;
    p.ny = y ? std::clamp(*y / 100, 0.0, 1.0) : 0.85;
    p.nw = w ? std::clamp(*w, 5.0, 50.0) / 100 : 0.3;
    p.nh = h ? std::clamp(*h, 5.0, 30.0) / 100 : 0.15;
    return p;
}

namespace {

std::optional<util::Bytes> given_or_saved(std::optional<util::Bytes> given,
                                          const std::optional<std::filesystem::path>& data_dir) {
    // A given picture wins even when it holds no bytes, and the disk is then not read.
    if (given) return given;
    if (!data_dir) return std::nullopt;
    auto saved = util::read_file(*data_dir / "stamp");
    if (!saved) return std::nullopt;
    return std::move(*saved);
}

}  // namespace

std::optional<util::Bytes> load_saved_stamp_upload(std::optional<util::Bytes> given,
                                                   const std::optional<std::filesystem::path>& data_dir) {
    return given_or_saved(std::move(given), data_dir);
}

std::optional<util::Bytes> load_saved_stamp_bulk(std::optional<util::Bytes> given,
                                                 const std::optional<std::filesystem::path>& data_dir) {
    return given_or_saved(std::move(given), data_dir);
}

}  // namespace ws_server
