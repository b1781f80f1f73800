/*
 * Turns the update server's JSON into a Release and puts version strings in order. parse_release
 * requires the version and download fields but does not look at the version's form; parse_version
 * does that, and its results feed compare. Failures come back as error values whose text names the
 * field, platform or version at fault where one is known.
 */
#include "updater/release.hpp"

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace updater {

namespace {

using json = nlohmann::json;

// A value of another type counts as absent, so a numeric "version" is reported as not set.
std::optional<std::string> text_field(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// `out` is written only after both fields are found, so a failure leaves it unchanged.
util::Status read_download(const json& obj, Release& out) {
    auto url = text_field(obj, "url");
    if (!url) return util::fail("the `url` field was not set on the updater response");
    auto signature = text_field(obj, "signature");
    if (!signature) return util::fail("the `signature` field was not set on the updater response");
    out.url = *url;
    out.signature = *signature;
    return {};
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Accepts "0" but not "01", and gives nothing for a value too large for the type instead of
// wrapping round.
std::optional<unsigned long long> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    unsigned long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and empty text gives one empty part.
// parse_version relies on this to refuse such input. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

}  // namespace

util::Result<Release> parse_release(std::string_view json_text, const std::string& target) {
    auto parsed = util::json::parse(json_text);
    if (!parsed || !parsed->is_object()) return util::fail("the updater response is not a JSON object");
    const json& doc = *parsed;
    Release release;
    auto version = text_field(doc, "version");
    if (!version) return util::fail("the `version` field was not set on the updater response");
    release.version = *version;
    release.notes = text_field(doc, "notes");
    release.pub_date = text_field(doc, "pub_date");

    // The presence of "platforms" alone decides where the download is read; once it exists, a
    // top-level "url" is no fallback.
    auto platforms = doc.find("platforms");
    if (platforms == doc.end()) {
        if (auto s = read_download(doc, release); !s) return util::fail(s.error());
        return release;
    }
    // contains must come before the lookup: on a const JSON object, operator[] with a missing key
    // is undefined.
    if (!platforms->is_object() || !platforms->contains(target) || !(*platforms)[target].is_object())
        return util::fail("the platform `" + target + "` was not found in the response `platforms` object");
    if (auto s = read_download((*platforms)[target], release); !s) return util::fail(s.error());
    return release;
}

util::Result<Version> parse_version(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
    // Build metadata goes first because it may hold a hyphen: "1.2.3+a-b" has no pre-release part.
    if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
    Version v;
    // Only the first hyphen splits, so "1.2.3-rc-1.2" has the pre-release "rc-1.2". A bare
    // "1.2.3-" leaves one empty identifier and is refused.
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(s.substr(dash + 1));
        s = s.substr(0, dash);
        for (auto id : split(v.pre, '.'))
            if (id.empty()) return util::fail("invalid version \"" + std::string(text) + "\"");
    }
    auto parts = split(s, '.');
    if (parts.size() != 3) return util::fail("invalid version \"" + std::string(text) + "\"");
    auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
    if (!major || !minor || !patch) return util::fail("invalid version \"" + std::string(text) + "\"");
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare(const Version& a, const Version& b) {
    auto three_way = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = three_way(a.major, b.major)) return c;
    if (int c = three_way(a.minor, b.minor)) return c;
    if (int c = three_way(a.patch, b.patch)) return c;
    // A release ranks above any of its pre-releases.
    if (a.pre.empty() || b.pre.empty()) return three_way(a.pre.empty(), b.pre.empty());
    auto xs = split(a.pre, '.'), ys = split(b.pre, '.');
    // The first differing identifier decides. For "rc.2" against "rc.10", "rc" is equal, then "2"
    // is shorter than "10", so the result is -1; plain text order would say the opposite.
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        bool xn = all_digits(xs[i]), yn = all_digits(ys[i]);
        if (xn && yn) {
            // Numeric identifiers compare by value: longer means larger (no leading zeros).
            if (int c = three_way(xs[i].size(), ys[i].size())) return c;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        }
        // Digit strings that get here have equal length, so text order is also their numeric
        // order.
        if (int c = xs[i].compare(ys[i])) return c < 0 ? -1 : 1;
    }
    // All shared identifiers are equal, so the longer list ranks higher: "alpha" is below
    // "alpha.1".
    return three_way(xs.size(), ys.size());
}

}  // namespace updater
