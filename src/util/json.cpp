#include "util/json.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <unicode/utf8.h>

#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace util::json {

namespace {

using nlohmann::json;

// nlohmann's lexer holds a string token twice while it reads it (the decoded
// text and the raw characters, each grown by doubling), which makes a message
// carrying one large value cost over four times its size. String values of
// kLongString bytes and more are therefore cut out before the lexer runs: it
// reads a skeleton where each stands as "", and the builder decodes the
// literal from the original text straight into the value, at its exact size.
// The skeleton has the same tokens as the text, so it is valid exactly when
// the text is, as long as the long literals decode; when anything fails, the
// whole text goes through the lexer again for its own error message.
constexpr std::size_t kLongString = 64 * 1024;

struct LongString {
    std::size_t ordinal;      // among the string values, in text order
    std::string_view literal;  // between the quotes, escapes undone by decode_string
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The quote that closes the literal opened at `open`: the next one not
// escaped, i.e. not preceded by an odd run of backslashes. Found by memchr
// rather than byte by byte, as literals can be many megabytes long.
std::size_t closing_quote(std::string_view text, std::size_t open) {
    for (std::size_t at = text.find('"', open + 1); at != std::string_view::npos; at = text.find('"', at + 1)) {
        std::size_t backslashes = 0;
        while (at - backslashes > open + 1 && text[at - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return at;
    }
    return std::string_view::npos;
}

// The string values of at least `min_bytes` between their quotes. Keys (a
// literal followed by ':') stay with the lexer; so does an unterminated one.
std::vector<LongString> find_long_strings(std::string_view text, std::size_t min_bytes) {
    std::vector<LongString> found;
    std::size_t values = 0;
    for (std::size_t i = text.find('"'); i != std::string_view::npos; i = text.find('"', i + 1)) {
        const std::size_t end = closing_quote(text, i);
        if (end == std::string_view::npos) break;
        std::size_t next = end + 1;
        while (next < text.size() && is_json_space(text[next])) ++next;
        const bool key = next < text.size() && text[next] == ':';
        if (!key) {
            if (end - i - 1 >= min_bytes) found.push_back({values, text.substr(i + 1, end - i - 1)});
            ++values;
        }
        i = end;
    }
    return found;
}

// The text with each long literal's content taken out.
std::string skeleton(std::string_view text, const std::vector<LongString>& long_strings) {
    std::string out;
    std::size_t from = 0;
    for (const auto& s : long_strings) {
        const auto at = static_cast<std::size_t>(s.literal.data() - text.data());
        out.append(text.substr(from, at - from));
        from = at + s.literal.size();
    }
    out.append(text.substr(from));
    return out;
}


std::optional<std::uint32_t> read_hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int d = hex_value(s[at + k]);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
}


// Undoes a literal's escapes, checking it as the lexer would: no raw control
// characters, well-formed UTF-8, surrogates only in pairs. `emit(data, n)`
// takes the decoded pieces in order: runs of the literal itself between
// escapes, and each escape's bytes. False when the literal is not valid (some
// pieces may have been emitted by then).
template <class Emit>
bool decode_literal(std::string_view s, Emit&& emit) {
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '\\') {
            // A run up to the next escape, checked, then emitted at once.
            const std::size_t run = i;
            while (i < s.size() && s[i] != '\\') {
                const auto c = static_cast<unsigned char>(s[i]);
                if (c < 0x20) return false;
                if (c < 0x80) {
                    ++i;
                    continue;
                }
                const std::size_t n = utf8_char_length(s, i);
                if (n == 0) return false;
                i += n;
            }
            emit(s.data() + run, i - run);
            continue;
        }
        if (i + 1 >= s.size()) return false;
        const char e = s[i + 1];
        i += 2;
        char simple = 0;
        switch (e) {
            case '"': simple = '"'; break;
            case '\\': simple = '\\'; break;
            case '/': simple = '/'; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'u': break;
            default: return false;
        }
        if (simple != 0) {
            emit(&simple, 1);
            continue;
        }
        auto unit = read_hex4(s, i);
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
        i += 4;
        std::uint32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            auto low = i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' ? read_hex4(s, i + 2) : std::nullopt;
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        char bytes[U8_MAX_LENGTH];
        std::int32_t length = 0;
        U8_APPEND_UNSAFE(bytes, length, cp);
        emit(bytes, static_cast<std::size_t>(length));
    }
    return true;
}

// A literal's content as the lexer would read it.
std::optional<std::string> decode_string(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    if (!decode_literal(s, [&out](const char* data, std::size_t n) { out.append(data, n); })) return std::nullopt;
    return out;
}

// Decodes a valid literal of `text` to the front of `text` itself (a decoded
// literal is never longer, so every write lands at or before what is read
// next) and leaves `text` holding just the decoded value.
void decode_in_place(std::string& text, std::string_view literal) {
    char* out = text.data();
    decode_literal(literal, [&out](const char* data, std::size_t n) {
        std::memmove(out, data, n);
        out += n;
    });
    text.resize(static_cast<std::size_t>(out - text.data()));
}

// Builds the value in the same pass that checks it. Open containers sit on an
// explicit stack, so nothing recurses however deep the text goes, and the
// depth is refused before a container is opened past kMaxDepth. Each object
// is its own record of the keys seen: a key is inserted when it is read, and
// an insert that finds the key already there is the repeat. Strings and keys
// are moved out of the lexer's buffer, never copied.

// The lexer's message quotes the text it read last ("last read: '...'"), which
// may be part of a secret (a one-time code in a broken request) and ends up in
// logs; the position and the reason are enough to find the fault.
std::string without_last_read(std::string message) {
    static constexpr std::string_view kLastRead = "; last read: '";
    auto from = message.find(kLastRead);
    if (from == std::string::npos) return message;
    auto to = message.find("'; ", from + kLastRead.size());
    message.erase(from, to == std::string::npos ? std::string::npos : to + 1 - from);
    return message;
}

class StrictBuilder : public nlohmann::json_sax<json> {
public:
    // The long string values the lexer was not given (see LongStrings), put in
    // their places as the lexer reaches the empty strings that stand for them.
    // `deferred`: the index of a long string left empty for the caller to
    // fill in (see `deferred_value`).
    explicit StrictBuilder(std::vector<LongString> long_strings = {},
                           std::optional<std::size_t> deferred = std::nullopt)
        : long_strings_(std::move(long_strings)), deferred_(deferred) {}

    std::optional<ParseError> error;
    json root;
    // The deferred string's place in `root`. A value holds its string by
    // pointer, so the place stays put when the arrays around it grow.
    std::string* deferred_value = nullptr;

    bool null() override { return add(nullptr); }
    bool boolean(bool v) override { return add(v); }
    bool number_integer(number_integer_t v) override { return add(v); }
    bool number_unsigned(number_unsigned_t v) override { return add(v); }
    bool number_float(number_float_t v, const string_t&) override { return add(v); }
    bool string(string_t& v) override {
        if (next_long_ < long_strings_.size() && long_strings_[next_long_].ordinal == string_values_) {
            ++string_values_;
            if (deferred_ == next_long_++) {
                deferred_value = place(json(std::string()))->get_ptr<std::string*>();
                return true;
            }
            auto decoded = decode_string(long_strings_[next_long_ - 1].literal);
            if (!decoded) {
                error = ParseError{ParseError::Kind::kMalformed, "invalid string"};
                return false;
            }
            return add(std::move(*decoded));
        }
        ++string_values_;
        return add(std::move(v));
    }
    bool binary(binary_t& v) override { return add(json::binary(std::move(v))); }
    bool start_object(std::size_t) override { return open(json::value_t::object); }
    bool key(string_t& name) override {
        auto [it, inserted] = open_.back()->get_ref<json::object_t&>().try_emplace(std::move(name));
        if (!inserted) {
            error = ParseError{ParseError::Kind::kDuplicateKey, "duplicate field `" + it->first + "`"};
            return false;
        }
        member_ = &it->second;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::value_t::array); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = ParseError{ParseError::Kind::kMalformed, without_last_read(e.what())};
        return false;
    }

private:
    // Places a finished value where the text puts it: the root, the next
    // element of the open array, or the member whose key was just read.
    json* place(json&& value) {
        if (open_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *open_.back();
        if (parent.is_array()) return &parent.get_ref<json::array_t&>().emplace_back(std::move(value));
        *member_ = std::move(value);
        return member_;
    }
    bool add(json&& value) {
        place(std::move(value));
        return true;
    }
    // An open container is always the last thing placed in its parent, so the
    // pointers on the stack stay valid while its siblings are still to come.
    bool open(json::value_t type) {
        if (open_.size() == kMaxDepth) {
            error = ParseError{ParseError::Kind::kTooDeep,
                               "nesting deeper than " + std::to_string(kMaxDepth) + " levels"};
            return false;
        }
        open_.push_back(place(json(type)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    std::vector<json*> open_;
    json* member_ = nullptr;
    std::vector<LongString> long_strings_;
    std::optional<std::size_t> deferred_;
    std::size_t next_long_ = 0;
    std::size_t string_values_ = 0;
};

std::expected<json, ParseError> parse_whole(std::string_view text) {
    StrictBuilder builder;
    if (!json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true))
        return std::unexpected(builder.error.value_or(ParseError{ParseError::Kind::kMalformed, "invalid JSON"}));
    return std::move(builder.root);
}

// A raw NUL byte has no place in JSON text: in a string it must be escaped,
// and outside one only white space may stand between the tokens. The lexer
// takes it for the end of the input, so that "{}\0anything" would read as {}.
std::optional<ParseError> stray_nul(std::string_view text) {
    const std::size_t at = text.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    return ParseError{ParseError::Kind::kMalformed,
                      "syntax error at byte " + std::to_string(at + 1) + ": unexpected NUL byte"};
}

}  // namespace

std::expected<json, ParseError> parse_checked(std::string_view text, std::size_t long_string_bytes) {
    if (auto nul = stray_nul(text)) return std::unexpected(std::move(*nul));
    auto long_strings = find_long_strings(text, long_string_bytes);
    if (long_strings.empty()) return parse_whole(text);
    const std::string rest = skeleton(text, long_strings);
    StrictBuilder builder(std::move(long_strings));
    if (json::sax_parse(rest, &builder, json::input_format_t::json, /*strict=*/true)) return std::move(builder.root);
    // A failure is reported as the whole text gives it: in a malformed text a
    // string taken for a value can stand where the parser wants a key, and
    // emptied it could repeat one.
    return parse_whole(text);
}

std::expected<json, ParseError> parse_checked(std::string_view text) { return parse_checked(text, kLongString); }

Result<json> parse(std::string_view text) {
    auto value = parse_checked(text);
    if (!value) return fail(Kind::Parse, std::move(value.error().text));
    return std::move(*value);
}

Result<json> parse_taking(std::string& text) { return parse_taking(text, kLongString); }

Result<json> parse_taking(std::string& text, std::size_t long_string_bytes) {
    if (stray_nul(text)) return parse(text);
    auto long_strings = find_long_strings(text, long_string_bytes);
    if (long_strings.empty()) return parse(text);
    const auto largest = static_cast<std::size_t>(
        std::max_element(long_strings.begin(), long_strings.end(), [](const auto& a, const auto& b) {
            return a.literal.size() < b.literal.size();
        }) - long_strings.begin());
    const std::string_view literal = long_strings[largest].literal;
    const std::string rest = skeleton(text, long_strings);
    StrictBuilder builder(std::move(long_strings), largest);
    if (!json::sax_parse(rest, &builder, json::input_format_t::json, /*strict=*/true)) return parse(text);
    // Every value of a text without NUL bytes is read, the deferred one too.
    if (builder.deferred_value == nullptr) return parse(text);
    // Checked before anything is written, so that a failure still has the
    // whole text to report from.
    if (!decode_literal(literal, [](const char*, std::size_t) {})) return parse(text);
    decode_in_place(text, literal);
    *builder.deferred_value = std::move(text);
    text.clear();
    return std::move(builder.root);
}

std::string invalid_type(const json& value, std::string_view expected) {
    std::string found;
    switch (value.type()) {
        case json::value_t::null: found = "null"; break;
        case json::value_t::boolean: found = "boolean `" + value.dump() + "`"; break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: found = "integer `" + value.dump() + "`"; break;
        case json::value_t::number_float: found = "floating point `" + value.dump() + "`"; break;
        case json::value_t::string: found = "string " + value.dump(); break;
        case json::value_t::array: found = "sequence"; break;
        case json::value_t::object: found = "map"; break;
        default: found = "value"; break;
    }
    return "invalid type: " + found + ", expected " + std::string(expected);
}

Result<std::vector<const json*>> record_fields(const json& value, std::string_view record,
                                               std::span<const std::string_view> fields,
                                               std::span<const std::size_t> optional) {
    std::vector<const json*> out(fields.size(), nullptr);
    if (value.is_array()) {
        if (value.size() != fields.size())
            return fail(Kind::Parse, "invalid length " + std::to_string(value.size()) + ", expected " +
                                         std::string(record) + " with " + std::to_string(fields.size()) + " elements");
        for (std::size_t i = 0; i < fields.size(); ++i) out[i] = &value[i];
        return out;
    }
    if (!value.is_object()) return fail(Kind::Parse, invalid_type(value, record));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto it = value.find(fields[i]);
        if (it != value.end()) {
            out[i] = &*it;
        } else if (std::find(optional.begin(), optional.end(), i) == optional.end()) {
            return fail(Kind::Parse, "missing field `" + std::string(fields[i]) + "`");
        }
    }
    return out;
}

}  // namespace util::json
