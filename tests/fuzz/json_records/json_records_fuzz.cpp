// Records the front-end sends back: the strict JSON reader and the
// certificate record reader. The reader gives the same answer whether its
// string values go through nlohmann's lexer or are decoded on their own (the
// way long ones are, or in place in the text itself); any difference is a
// fault. A raw NUL byte anywhere fails the text, whichever way it is read.
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "pkcs11/cert_info.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text(data, size);
    auto lexer = util::json::parse_checked(text, SIZE_MAX);
    auto ours = util::json::parse_checked(text, 0);
    if (lexer.has_value() != ours.has_value()) std::abort();
    // JSON text never holds a raw NUL byte (in a string it is escaped, and
    // only white space may stand around the tokens): such a text is refused.
    if (lexer && text.find('\0') != std::string_view::npos) std::abort();
    if (lexer ? *lexer != *ours : (lexer.error().kind != ours.error().kind || lexer.error().text != ours.error().text))
        std::abort();
    // Taking the text, with every string value long: parse's answer, and the
    // text untouched whenever it fails.
    std::string taken_text(text);
    auto taken = util::json::parse_taking(taken_text, 0);
    if (taken.has_value() != lexer.has_value()) std::abort();
    if (taken ? *taken != *lexer : (taken.error() != lexer.error().text || taken_text != text)) std::abort();
    (void)pkcs11::cert_info_from_json_text(text);
    return 0;
}
