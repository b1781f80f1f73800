/*
 * Pins the exact text write_compact produces for nlohmann values: key order, string escapes,
 * number forms and nesting. Most checks build a value and compare the whole output, so a change of
 * a single byte shows. Strings are also written through append_json_string into a byte buffer,
 * which must give the same text without the buffer moving. Doubles are parsed back as well, to
 * show that the short forms lose nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/json_compact.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using util::write_compact;

TEST(JsonCompact, KeysInByteOrderAtEveryLevel) {
    // ordered_json keeps keys as declared, so the sorted output must be the writer's own work;
    // plain json would already hold them sorted.
    ordered_json declared = ordered_json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"B":0},"C":null,"_":true})");
    EXPECT_EQ(write_compact(declared), R"({"C":null,"_":true,"a":{"B":0,"z":[{"x":2,"y":1}]},"b":1})");
    // Bytes, not code points or locale: "é" (C3 A9) after "z", "Z" before "a".
    json keys = json::parse("{\"\u00e9\":1,\"z\":2,\"Z\":3,\"a\":4,\"\":5}");
    EXPECT_EQ(write_compact(keys), "{\"\":5,\"Z\":3,\"a\":4,\"z\":2,\"\u00e9\":1}");
    EXPECT_EQ(write_compact(json::object()), "{}");
    EXPECT_EQ(write_compact(json::array()), "[]");
    EXPECT_EQ(write_compact(json::parse("[[],[{}],[[1]]]")), "[[],[{}],[[1]]]");
}

TEST(JsonCompact, StringsEscapeOnlyQuoteBackslashAndControls) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Bytes that are not UTF-8 become U+FFFD: ff and fe one each, the cut-off pair e2 82 a single
    // one.
    const Case cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"/ \x7f \u00e9 \u2028 \U0001F600 <>&'", "\"/ \x7f \u00e9 \u2028 \U0001F600 <>&'\""},
        {"bad \xff\xfe end \xe2\x82", "\"bad \ufffd\ufffd end \ufffd\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_compact(json(c.in)), c.out) << c.in;
        // Into bytes: the same text, within the room a secret's buffer reserves.
        util::Bytes bytes;
        bytes.reserve(2 + 6 * c.in.size());
        const auto* before = bytes.data();
        util::append_json_string(bytes, c.in);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.out) << c.in;
        // An unchanged address shows the buffer never reallocated, which would leave a copy of the
        // secret in freed memory.
        EXPECT_EQ(bytes.data(), before) << c.in;
    }
}

TEST(JsonCompact, Numbers) {
    struct Case {
        json value;
        const char* out;
    };
    // The 64-bit limits must not pass through a double, whole doubles keep ".0", and NaN and
    // infinity, which JSON lacks, become null.
    const Case cases[] = {
        {0, "0"},
        {-1, "-1"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.425, "0.425"},
        {1e100, "1e100"},
        {1.5e-7, "1.5e-7"},
        // Positional from 1e-6 up to below 1e21, as a page writes numbers;
        // the shortest digits that read back, and a bare exponent beyond.
        {1e-7, "1e-7"},
        {1e-6, "0.000001"},
        {-1.25e-6, "-0.00000125"},
        {1e21, "1e21"},
        {1e20, "100000000000000000000.0"},
        {123456789012345680000.0, "123456789012345680000.0"},
        {1.5e300, "1.5e300"},
        {-2.5e-300, "-2.5e-300"},
        {123.456, "123.456"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_compact(c.value), c.out);
    // Every double reads back to itself.
    for (double d : {0.1 + 0.2, 1.0 / 3, 123456.789, 5e-324, 1e-7, 1.5e300, 1e21, 9.87654321e-5}) EXPECT_EQ(json::parse(write_compact(json(d))).get<double>(), d);
}

TEST(JsonCompact, DeepNestingNeedsNoCallStack) {
    constexpr int kDepth = 100000;
    std::string text(kDepth, '[');
    text.append(kDepth, ']');
    json deep = json::array();
    json* inner = &deep;
    // Starts at 1 because deep is itself the first level. Each array gets just one element, so the
    // pointer to it stays valid.
    for (int i = 1; i < kDepth; ++i) inner = &inner->emplace_back(json::array());
    EXPECT_EQ(write_compact(deep), text);
}

}  // namespace
