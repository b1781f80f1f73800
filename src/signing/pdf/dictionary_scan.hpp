#pragma once
// A dictionary object ("N G obj << ... >> endobj") read straight from the
// file's bytes, without qpdf: a small, strict scanner for the page objects a
// stamp on every page rewrites. It keeps each key's value as written and
// understands only plain syntax (names without # escapes, numbers,
// references, strings, arrays, nested dictionaries, true/false/null, no
// comments); anything else, a stream, a key given twice or a dictionary
// deeper or larger than its bounds is left to qpdf.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace signing::pdf {

struct ScannedDictionary {
    struct Entry {
        std::string_view key;    // with its "/"
        std::string_view value;  // as written
        std::size_t key_at;      // offsets in `text`
        std::size_t value_end;
    };
    std::string_view text;       // from "<<" through ">>"
    std::vector<Entry> entries;  // in the order written

    std::optional<std::string_view> value(std::string_view key) const;
    bool has(std::string_view key) const { return value(key).has_value(); }
};

enum class ScanOutcome {
    Done,         // `out` holds the dictionary
    NeedsMore,    // the bytes end before the object does
    Unsupported,  // not one plain dictionary object of that number: ask qpdf
};

// Scans the object numbered (number, generation) at the start of `bytes`
// into `out` (its entries vector is reused). Views point into `bytes`.
ScanOutcome scan_dictionary_object(std::string_view bytes, int number, int generation, ScannedDictionary& out);

// PDF's white-space characters: space, LF, CR, tab, form feed and NUL.
inline bool is_pdf_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

// "N G R" as two numbers; none for anything else.
std::optional<std::pair<int, int>> parse_reference(std::string_view text);

}  // namespace signing::pdf
