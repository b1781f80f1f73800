#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ws_codec/request_text.hpp"

namespace {

using namespace ws_server;

TEST(TrailingCommas, DroppedBeforeClosersOutsideStrings) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"type":"e457cb50ed64bde0","data":"x",})", R"({"type":"e457cb50ed64bde0","data":"x"})"},
        {R"([1,2,])", R"([1,2])"},
        {"[1,\t\n ]", "[1\t\n ]"},  // the white space stays
        // Unicode white space: NEL, NBSP, ogham mark, en quad, line and
        // paragraph separators, narrow NBSP, medium math space, ideographic.
        {"{\"a\":1,\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000}",
         "{\"a\":1\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000}"},
        {"[1,\u200b]", "[1,\u200b]"},  // zero-width space is not white space
        {"[1,\u000b\u000c]", "[1\u000b\u000c]"},
        // Inside strings nothing changes, escaped quotation marks included.
        {R"({"data":"a,}",})", R"({"data":"a,}"})"},
        {R"({"data":"q\",]",})", R"({"data":"q\",]"})"},
        {R"({"data":"\\",})", R"({"data":"\\"})"},
        {"[1,  ", "[1,  "},                        // nothing follows: the comma stays
        {R"({"a":"open,})", R"({"a":"open,})"},  // unterminated string
        {"[1,,]", "[1,]"},
        {"[1 2,]", "[1 2]"},
        {"\xff,]", "\xff]"},  // invalid UTF-8 passes through
    };
    for (const auto& c : cases) EXPECT_EQ(strip_trailing_commas(c.in), c.out) << c.in;
}

TEST(QuotRepair, ReplacesEveryEntityStringsIncluded) {
    EXPECT_EQ(repair_quot("{&quot;type&quot;:&quot;a&quot;b&quot;}"), R"({"type":"a"b"})");
    EXPECT_EQ(repair_quot("&quot&quot;;&amp;quot;"), "&quot\";&amp;quot;");
    EXPECT_EQ(repair_quot(""), "");
}

TEST(OtpMasking, MasksStringValuesOfOtpMembers) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"OTP":"123456","a":1})", R"({"OTP":"***","a":1})"},
        {"{\"OTP\" \t: \u3000\"12\\\"34\",\"OTP\":\"9\"}", "{\"OTP\" \t: \u3000\"***\",\"OTP\":\"***\"}"},
        {R"({"OTP":123456})", R"({"OTP":123456})"},  // only string values
        {R"({"otp":"1","XOTP":"2","OTPX":"3"})", R"({"otp":"1","XOTP":"2","OTPX":"3"})"},
        {R"({"a":"OTP","OTP":"")", R"({"a":"OTP","OTP":"***")"},
        {R"({"OTP":"12345)", R"({"OTP":"***)"},  // unterminated: masked to the end
        {"no json at all", "no json at all"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_otp(c.in), c.out) << c.in;
}

// Whatever form the dispatcher reads an "OTP" member from, the log shows no
// code: plain, escaped names, "&quot;" quotation marks and trailing commas
// alike, at any depth.
TEST(OtpMasking, LogLinesMaskWhatTheDispatcherReads) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"Command":4,"OTP":"s1"})", R"({"Command":4,"OTP":"***"})"},
        {R"({"Command":4,"OTP":"s2",})", R"({"Command":4,"OTP":"***",})"},
        {R"({"Command":4,"\u004FTP":"s3"})", R"({"Command":4,"OTP":"***"})"},
        {R"({"Command":4,"\u004fTP":"s4",})", R"({"Command":4,"OTP":"***"})"},
        {"{&quot;Command&quot;:4,&quot;OTP&quot;:&quot;s5&quot;}", R"({"Command":4,"OTP":"***"})"},
        {"{&quot;Command&quot;:4,&quot;OTP&quot;:&quot;s6&quot;,}", R"({"Command":4,"OTP":"***"})"},
        {R"({"a":[{"\u004FTP":"s7"}],"b":"&quot;"})", R"({"a":[{"OTP":"***"}],"b":"&quot;"})"},
        // No "OTP" member in what the dispatcher reads: the text as it came.
        {R"({"a":"\u004FTP","b":"&quot;OTP&quot;:&quot;x&quot;"})", R"({"a":"\u004FTP","b":"&quot;OTP&quot;:&quot;x&quot;"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_text(c.in, kMessageLogLimit), c.out) << c.in;
}

TEST(LogCuts, CutAtCharacterBoundaries) {
    // "ж" is two bytes, "€" three, "😀" four.
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    };
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"ab\u0436", 3, "ab"},
        {"ab\u0436", 4, "ab\u0436"},
        {"a\u20ac", 2, "a"},
        {"a\u20ac", 3, "a"},
        {"a\u20ac", 4, "a\u20ac"},
        {"\U0001F600x", 3, ""},
        {"\U0001F600x", 4, "\U0001F600"},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_at_char_boundary(c.in, c.limit), c.out) << c.in << " " << c.limit;

    // A 2,000-byte request of Cyrillic letters: 500 is even, so the cut keeps
    // 250 letters; one byte more of ASCII in front moves the cut back by one.
    std::string cyrillic;
    for (int i = 0; i < 1000; ++i) cyrillic += "\u0436";
    EXPECT_EQ(log_text(cyrillic, kMessageLogLimit).size(), 500u);
    EXPECT_EQ(log_text("x" + cyrillic, kMessageLogLimit).size(), 499u);
    EXPECT_EQ(log_text(cyrillic, kStreamLogLimit).size(), 120u);
    EXPECT_EQ(log_text("x" + cyrillic, kFailureLogLimit).size(), 199u);
}

TEST(LogCuts, MaskingComesBeforeTheCut) {
    // Unmasked, the cut would leave the first digits of the code in the line.
    std::string request = std::string(480, ' ') + R"({"OTP":"123456789012345678901234567890"})";
    std::string line = log_text(request, kMessageLogLimit);
    EXPECT_EQ(line, std::string(480, ' ') + R"({"OTP":"***"})");
}

TEST(ToHex, LowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(to_hex(std::vector<std::uint8_t>{10, 255}), "0aff");
    EXPECT_EQ(to_hex(std::vector<std::uint8_t>{}), "");
    EXPECT_EQ(to_hex(std::vector<std::uint8_t>{0, 1, 0xab}), "0001ab");
}

TEST(Serials, NormalisedAndMatched) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"1a:2b-3c", "1A2B3C"},
        {"01 AB-cd", "01ABCD"},
        {"\t0a\u00a0:0b\u3000", "0A0B"},
        {"stra\u00dfe", "STRASSE"},  // full case mapping
        {"i\u0131", "II"},           // no Turkish rule
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_serial(c.in), c.out) << c.in;
    EXPECT_TRUE(serials_match("01 AB-cd", "01ABCD"));
    EXPECT_TRUE(serials_match("1a:2b-3c", "1A2B3C"));
    EXPECT_FALSE(serials_match("01ABCD", "01ABCE"));
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_white_space("\u3000\t x y \u2029\n"), "x y");
    EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");
    EXPECT_EQ(trim_white_space(" \u00a0 "), "");
    EXPECT_EQ(trim_white_space("x\xff "), "x\xff");
}

TEST(DataPreview, EightyCharactersNotBytes) {
    std::string ascii80(80, 'a');
    EXPECT_EQ(data_preview(ascii80), ascii80);
    EXPECT_EQ(data_preview(ascii80 + "b"), ascii80 + "\u2026");
    std::string cyrillic80;
    for (int i = 0; i < 80; ++i) cyrillic80 += "\u0436";
    EXPECT_EQ(data_preview(cyrillic80), cyrillic80);
    EXPECT_EQ(data_preview(cyrillic80 + "\U0001F600"), cyrillic80 + "\u2026");
    EXPECT_EQ(data_preview(""), "");
}

}  // namespace
