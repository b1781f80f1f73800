/*
 * Parses one indirect object holding a plain dictionary by recursive descent over a byte buffer,
 * without copying: keys and values are views into that buffer. Scanner::object checks the header
 * and calls dictionary, and value picks the routine for each value by its first character; nested
 * containers are walked just to find where they end. The routines share one position and one
 * outcome. A routine that fails the scan records the outcome and returns false, and its callers
 * pass that up. Running out of bytes is kept apart from unsupported syntax, so a caller can tell a
 * short buffer from an object it must read another way.
 */
#include "signing/pdf/dictionary_scan.hpp"

#include <charconv>
#include <utility>

namespace signing::pdf {
namespace {

// Nested arrays and dictionaries a page's value may hold, and keys a page
// may have: beyond them qpdf reads the object.
constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxEntries = 64;

bool is_delimiter(char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
           c == '/' || c == '%';
}
bool is_regular(char c) { return !is_pdf_space(c) && !is_delimiter(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Scanner {
public:
    explicit Scanner(std::string_view bytes) : s_(bytes) {}

    // `out` is meaningful only after Done: on failure it may hold some of the entries together
    // with the text of an earlier scan.
    ScanOutcome object(int number, int generation, ScannedDictionary& out) {
        if (!expect_integer(number) || !expect_integer(generation) || !keyword("obj")) return outcome_;
        skip_space();
        const std::size_t begin = pos_;
        out.entries.clear();
        if (!dictionary(0, &out)) return outcome_;
        out.text = s_.substr(begin, pos_ - begin);
        // Entries were recorded as offsets in the whole buffer, and subtracting `begin` makes them
        // relative to `text`. With "7 0 obj" and one newline before "<<", begin is 8, so a key at
        // 10 moves to 2.
        for (auto& e : out.entries) e.key_at -= begin, e.value_end -= begin;
        // "stream" would follow a stream's dictionary: not a page.
        if (!keyword("endobj")) return outcome_;
        return ScanOutcome::Done;
    }

private:
    // Fails the scan where it stands: out of bytes at the end, else unsupported.
    bool fail() {
        // An outcome already set is kept, so passing a failure up cannot change its kind.
        if (outcome_ == ScanOutcome::Done) outcome_ = pos_ >= s_.size() ? ScanOutcome::NeedsMore : ScanOutcome::Unsupported;
        return false;
    }
    bool needs_more() {
        outcome_ = ScanOutcome::NeedsMore;
        return false;
    }
    bool unsupported() {
        outcome_ = ScanOutcome::Unsupported;
        return false;
    }
    bool at_end() const { return pos_ >= s_.size(); }
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
    bool more(std::size_t ahead = 0) const { return pos_ + ahead < s_.size(); }

    // A comment is left to qpdf.
    void skip_space() {
        while (!at_end() && is_pdf_space(s_[pos_])) ++pos_;
    }
    // The token ends here: at a space or a delimiter. The end of the bytes
    // is not an end: the token may go on.
    bool token_ends() { return more() ? !is_regular(s_[pos_]) || unsupported() : fail(); }

    // Compares byte by byte so that a word cut off by the end of the bytes, such as "endo", asks
    // for more instead of being rejected.
    bool keyword(std::string_view word) {
        skip_space();
        for (char c : word) {
            if (at_end()) return fail();
            if (s_[pos_++] != c) return unsupported();
        }
        return token_ends();
    }

    // An unsigned integer's digits; false when there are none.
    bool digits() {
        const std::size_t start = pos_;
        while (more() && is_digit(s_[pos_])) ++pos_;
        return pos_ > start;
    }

    bool expect_integer(int expected) {
        skip_space();
        const std::size_t start = pos_;
        if (!digits()) return fail();
        if (!token_ends()) return false;
        int value = 0;
        // A number too large for int comes back as an error and is unsupported, not wrapped.
        // Leading zeros are accepted, since values are compared and not text.
        auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, value);
        if (ec != std::errc() || value != expected) return unsupported();
        return true;
    }

    bool name() {
        ++pos_;  // "/"
        while (more() && is_regular(s_[pos_])) {
            // An escaped name would need decoding to compare keys.
            if (s_[pos_] == '#') return unsupported();
            ++pos_;
        }
        // At the end of the bytes the name might still go on, so it is not accepted yet.
        return more() || fail();
    }

    // A number, or "N G R" when the number is an unsigned integer followed
    // by one and "R".
    bool number() {
        const std::size_t start = pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        // Digits may be missing on one side of the point but not on both: "4." and ".5" pass, "."
        // fails.
        const bool whole = digits();
        bool real = false;
        if (peek() == '.') {
            ++pos_, real = true;
            if (!digits() && !whole) return fail();
        } else if (!whole) {
            return fail();
        }
        if (!token_ends()) return false;
        // An object number is written as plain digits, so a sign or a point rules out a reference.
        if (real || !is_digit(s_[start])) return true;
        return reference_tail();
    }

    // After an unsigned integer: a second one and "R" make a reference,
    // taken whole; otherwise the integer stands alone. False only when the
    // bytes end before that can be told.
    bool reference_tail() {
        // In "[1 2 3]" the scan from 1 reads the 2, finds 3 where "R" would be and returns to just
        // after the 1. In "12 0 R]" it moves past the "R", because the "]" shows that the letter
        // is a whole token.
        const std::size_t after = pos_;
        bool reference = false;
        skip_space();
        if (digits()) {
            if (!more()) return needs_more();
            if (!is_regular(s_[pos_])) {
                skip_space();
                if (!more(1)) return needs_more();
                reference = s_[pos_] == 'R' && !is_regular(s_[pos_ + 1]);
            }
        } else if (!more()) {
            return needs_more();
        }
        pos_ = reference ? pos_ + 1 : after;
        return true;
    }

    // Parentheses nest, so "(a(b)c)" ends where the count returns to zero. A backslash skips the
    // byte after it, so an escaped parenthesis is not counted; if that skip passes the end, the
    // loop stops and the scan asks for more.
    bool literal_string() {
        int open = 0;
        while (more()) {
            const char c = s_[pos_++];
            if (c == '\\') ++pos_;
            else if (c == '(') ++open;
            else if (c == ')' && --open == 0) return true;
        }
        return fail();
    }

    bool hex_string() {
        for (++pos_; more(); ++pos_) {
            if (s_[pos_] == '>') return ++pos_, true;
            if (!is_hex(s_[pos_]) && !is_pdf_space(s_[pos_])) return unsupported();
        }
        return fail();
    }

    bool array(int depth) {
        ++pos_;  // "["
        for (;;) {
            skip_space();
            if (at_end()) return fail();
            if (s_[pos_] == ']') return ++pos_, true;
            if (!value(depth)) return false;
        }
    }

    // A dictionary from its "<<"; `out` takes its entries when given.
    bool dictionary(int depth, ScannedDictionary* out) {
        // Depth grows by one for a nested array but by two for a nested dictionary: value() adds
        // one on entering it and the call for its values adds another.
        if (depth > kMaxDepth) return unsupported();
        if (peek() != '<') return at_end() ? needs_more() : unsupported();
        if (!more(1)) return needs_more();
        if (s_[pos_ + 1] != '<') return unsupported();
        pos_ += 2;
        for (;;) {
            skip_space();
            if (at_end()) return fail();
            if (s_[pos_] == '>') {
                if (!more(1)) return needs_more();
                if (s_[pos_ + 1] != '>') return unsupported();
                pos_ += 2;
                return true;
            }
            if (s_[pos_] != '/') return unsupported();
            const std::size_t key_at = pos_;
            if (!name()) return false;
            const std::string_view key = s_.substr(key_at, pos_ - key_at);
            skip_space();
            const std::size_t value_at = pos_;
            if (!value(depth + 1)) return false;
            if (!out) continue;
            // Nested dictionaries are scanned without `out`, so repeated keys are noticed just in
            // the outermost one. A 65th key there is refused as well.
            if (out->entries.size() >= kMaxEntries || out->has(key)) return unsupported();
            out->entries.push_back({key, s_.substr(value_at, pos_ - value_at), key_at, pos_});
        }
    }

    bool value(int depth) {
        if (depth > kMaxDepth) return unsupported();
        skip_space();
        if (at_end()) return fail();
        const char c = s_[pos_];
        if (c == '/') return name();
        if (c == '(') return literal_string();
        if (c == '[') return array(depth + 1);
        // Hex strings and dictionaries both begin with "<", so the second character must be
        // present before choosing.
        if (c == '<') {
            if (!more(1)) return needs_more();
            return s_[pos_ + 1] == '<' ? dictionary(depth + 1, nullptr) : hex_string();
        }
        if (is_digit(c) || c == '+' || c == '-' || c == '.') return number();
        if (c == 't') return keyword("true");
        if (c == 'f') return keyword("false");
        if (c == 'n') return keyword("null");
        return unsupported();
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    ScanOutcome outcome_ = ScanOutcome::Done;
};

}  // namespace

// An absent key gives nullopt, which differs from a key whose value is written as null.
std::optional<std::string_view> ScannedDictionary::value(std::string_view key) const {
    for (const auto& e : entries)
        if (e.key == key) return e.value;
    return std::nullopt;
}

// Each call starts again at the first byte, so after NeedsMore the caller passes a longer view
// from the object's beginning, not the remaining part.
ScanOutcome scan_dictionary_object(std::string_view bytes, int number, int generation, ScannedDictionary& out) {
    return Scanner(bytes).object(number, generation, out);
}

// Each integer must end at a space, a delimiter or the end of the text: "12 0 R" gives {12, 0},
// "12 0R" gives none. `text` shrinks as the parts are consumed.
std::optional<std::pair<int, int>> parse_reference(std::string_view text) {
    auto integer = [&](int& v) {
        while (!text.empty() && is_pdf_space(text.front())) text.remove_prefix(1);
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || ptr == text.data()) return false;
        text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
        return text.empty() || !is_regular(text.front());
    };
    int number = 0, generation = 0;
    if (!integer(number) || !integer(generation)) return std::nullopt;
    while (!text.empty() && is_pdf_space(text.front())) text.remove_prefix(1);
    // from_chars accepts a minus sign, so negative numbers are refused here, along with object
    // number 0. Anything after the "R", even a space, makes the comparison fail.
    if (text != "R" || number < 1 || generation < 0) return std::nullopt;
    return std::pair{number, generation};
}

}  // namespace signing::pdf
