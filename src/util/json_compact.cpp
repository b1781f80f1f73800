/*
 * Turns a JSON tree into text without recursion. A writer appends the root, then keeps taking the
 * next child of the top frame on an explicit stack: a scalar is appended at once, while an object
 * or array writes its opening bracket and pushes a frame of its own. Frames hold pointers into the
 * caller's tree, so the tree must stay alive and unchanged until the text is returned. String
 * escaping is templated on the output, so text and byte buffers get identical bytes.
 */
#include "util/json_compact.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <unicode/utf8.h>

namespace util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends to a std::string or to Bytes alike.
template <class Out>
void put(Out& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

template <class Out>
void append_escaped_control(Out& out, unsigned char c) {
    switch (c) {
    case '\b': put(out, "\\b"); return;
    case '\t': put(out, "\\t"); return;
    case '\n': put(out, "\\n"); return;
    case '\f': put(out, "\\f"); return;
    case '\r': put(out, "\\r"); return;
    default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char hex[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
        // The array has no terminating NUL, so its length must be passed.
        put(out, std::string_view(hex, sizeof hex));
    }
    }
}

template <class Out>
void append_quoted(Out& out, std::string_view text) {
    put(out, "\"");
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        std::int32_t start = i;
        UChar32 c;
        // Moves i past a whole sequence, or past an ill-formed part with c negative, so the loop
        // advances on bad input too.
        U8_NEXT(s, i, length, c);
        if (c < 0)
            put(out, kReplacement);
        else if (c < 0x20)
            append_escaped_control(out, static_cast<unsigned char>(c));
        else if (c == '"' || c == '\\')
            put(out, c == '"' ? "\\\"" : "\\\\");
        else
            put(out, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    put(out, "\"");
}

// The shortest digits that read back to `v`, laid out as a web page's
// Number-to-string would: positional from 1e-6 up to below 1e21, else with an
// exponent that has no "+" and no leading zeros ("1e-7", "1e21", "1.5e300").
// A whole number written positionally keeps a ".0".
void append_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
    // to_chars has room.
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    std::string_view text(buf, static_cast<std::size_t>(end - buf));  // "-d.ddde+XX"
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    std::string_view exponent = text.substr(e + 1);
    // from_chars accepts a leading minus but not a plus.
    if (exponent.front() == '+') exponent.remove_prefix(1);
    int power = 0;
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), power);
    // The value is 0.<digits> times ten to the `point`.
    const int k = static_cast<int>(digits.size());
    // Scientific form has one digit before the point, hence the shift by one: 12.5 arrives as
    // 1.25e+01, giving digits 125 and point 2.
    const int point = power + 1;
    // Whole numbers: 1500 has digits 15 and point 4, so two zeros are added for 1500.0. 1e21 has
    // point 22 and falls through to the exponent form.
    if (k <= point && point <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(point - k), '0');
        out += ".0";
    } else if (0 < point && point <= 21) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    } else if (-6 < point && point <= 0) {
        // 1e-6 has point -5 and becomes 0.000001; 1e-7 has point -6 and takes the exponent branch.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits.front();
        if (k > 1) out.append(".").append(digits, 1);
        out += 'e';
        out += std::to_string(point - 1);
    }
}

template <class Json>
class Writer {
public:
    std::string run(const Json& root) {
        value(root);
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            // An empty container meets this at once and closes as {} or [].
            if (top.next == top.items.size()) {
                out_.push_back(top.object ? '}' : ']');
                stack_.pop_back();
                continue;
            }
            if (top.next > 0) out_.push_back(',');
            // Copies the pointer pair and advances next before value() runs, since a push may
            // reallocate the stack and leave `top` dangling.
            auto [key, item] = top.items[top.next++];
            if (top.object) {
                append_json_string(out_, *key);
                out_.push_back(':');
            }
            value(*item);  // may push a frame; `top` is not used after this
        }
        return std::move(out_);
    }

private:
    struct Frame {
        bool object;
        // The key pointer is null for array items.
        std::vector<std::pair<const std::string*, const Json*>> items;
        std::size_t next = 0;
    };

    void value(const Json& v) {
        switch (v.type()) {
        case nlohmann::json::value_t::object: {
            Frame f{true, {}};
            f.items.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) f.items.emplace_back(&it.key(), &it.value());
            // ordered_json iterates in insertion order, so sorting here is what makes both
            // overloads write the same text for the same members. std::string compares chars as
            // unsigned, which gives byte order.
            std::sort(f.items.begin(), f.items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
            out_.push_back('{');
            stack_.push_back(std::move(f));
            return;
        }
        case nlohmann::json::value_t::array: {
            Frame f{false, {}};
            f.items.reserve(v.size());
            for (const auto& item : v) f.items.emplace_back(nullptr, &item);
            out_.push_back('[');
            stack_.push_back(std::move(f));
            return;
        }
        case nlohmann::json::value_t::string: append_json_string(out_, v.template get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::boolean: out_ += v.template get<bool>() ? "true" : "false"; return;
        case nlohmann::json::value_t::number_integer: out_ += std::to_string(v.template get<std::int64_t>()); return;
        // Kept apart from the signed case so that values above the int64 maximum keep their
        // digits.
        case nlohmann::json::value_t::number_unsigned: out_ += std::to_string(v.template get<std::uint64_t>()); return;
        case nlohmann::json::value_t::number_float: append_double(out_, v.template get<double>()); return;
        default: out_ += "null"; return;  // null, and kinds JSON text cannot hold
        }
    }

    std::string out_;
    std::vector<Frame> stack_;
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) { append_quoted(out, text); }
void append_json_string(Bytes& out, std::string_view text) { append_quoted(out, text); }

std::string write_compact(const nlohmann::json& value) { return Writer<nlohmann::json>().run(value); }
std::string write_compact(const nlohmann::ordered_json& value) { return Writer<nlohmann::ordered_json>().run(value); }

}  // namespace util
