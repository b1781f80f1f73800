#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace {

using nlohmann::json;

std::string nested(std::size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(StrictJson, RefusesRepeatedKeysAtEveryLevel) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"x":{"b":1,"c":[{"b":2,"b":3}]}})", "duplicate field `b`"},
        {R"({"":1,"":1})", "duplicate field ``"},
    };
    for (const auto& c : cases) {
        auto parsed = util::json::parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error);
    }
    // The same key in sibling objects is not a repeat.
    EXPECT_TRUE(util::json::parse(R"([{"a":1},{"a":2},{"b":{"a":3}}])"));
}

TEST(StrictJson, DepthIsLimitedWithoutRecursion) {
    EXPECT_TRUE(util::json::parse(nested(util::json::kMaxDepth)));
    auto deep = util::json::parse_checked(nested(util::json::kMaxDepth + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind, util::json::ParseError::Kind::kTooDeep);
    EXPECT_EQ(deep.error().text, "nesting deeper than 128 levels");
    // Far deeper than any stack could recurse, objects and arrays alike.
    std::string objects;
    for (int i = 0; i < 200000; ++i) objects += R"({"a":)";
    objects += "1" + std::string(200000, '}');
    EXPECT_FALSE(util::json::parse(objects));
    EXPECT_FALSE(util::json::parse(nested(200000)));
    EXPECT_FALSE(util::json::parse(std::string(1000000, '[')));  // never closed
}

TEST(StrictJson, KeepsSixtyFourBitIntegersAndRequiresUtf8) {
    auto big = util::json::parse(R"([18446744073709551615, -9223372036854775808, 9007199254740993])");
    ASSERT_TRUE(big);
    EXPECT_EQ((*big)[0].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ((*big)[1].get<std::int64_t>(), INT64_MIN);
    EXPECT_EQ((*big)[2].get<std::uint64_t>(), 9007199254740993ull);  // not rounded through a double

    EXPECT_TRUE(util::json::parse("\"Монгол\""));
    for (std::string bad : {"\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "{\"a\":1", "[1,]", "", "1 2"}) {
        auto parsed = util::json::parse_checked(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().kind, util::json::ParseError::Kind::kMalformed) << bad;
    }
}

// Long string values are decoded outside nlohmann's lexer: every text reads
// the same either way, value or error, whatever the strings hold.
TEST(StrictJson, LongStringsReadAsTheLexerReadsThem) {
    const std::string escapes = R"(\" \\ \/ \b \f \n \r \t \u0000 \u00e9 \u20AC \ud83d\ude00 Монгол 😀)";
    const std::vector<std::string> texts = {
        "\"" + escapes + "\"",
        R"({"a":")" + escapes + R"(","b":["x",{"c":"y"}],"d" : "z"})",
        R"({"k":"v","k":"w"})",                      // a repeated key after a long value
        R"(["a"  ,  "b"]  )",
        R"({"a":"b":"c"})",                          // a value where a key belongs
        R"(["a" "b"])",
        R"({"":1,"x" 2})",                           // a key without its colon, emptied, would repeat ""
        R"(["\ud800"])", R"(["\udc00"])", R"(["\ud800\u0041"])", R"(["\u12G4"])", R"(["\x"])",
        "[\"tab\there\"]", "[\"\xff\"]", "[\"\xc0\xaf\"]", "[\"\xed\xa0\x80\"]", "[\"\xf4\x90\x80\x80\"]",
        "[\"\xe2\x82\"]", "[\"unterminated]", R"(["trailing\)",
        nested(util::json::kMaxDepth, R"("deep")"), nested(util::json::kMaxDepth + 1, R"("deep")"),
    };
    for (const auto& text : texts) {
        auto lexer = util::json::parse_checked(text, SIZE_MAX);
        auto ours = util::json::parse_checked(text, 0);
        ASSERT_EQ(lexer.has_value(), ours.has_value()) << text;
        if (lexer) {
            EXPECT_EQ(*lexer, *ours) << text;
        } else {
            EXPECT_EQ(lexer.error().kind, ours.error().kind) << text;
            EXPECT_EQ(lexer.error().text, ours.error().text) << text;
        }
    }
    // Past the default threshold, in a message as the bridge gets it.
    const std::string pad(1 << 20, 'x');
    auto message = util::json::parse(R"({"Command":99,"pad":")" + pad + R"(\n"})");
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["pad"], pad + "\n");
    EXPECT_FALSE(util::json::parse(R"({"pad":")" + pad + "\x01\"}"));
}

// Taking the text: the answer is parse's, value or error. On success the
// largest long value has become the text's own storage (nothing copied), in
// whatever container it sits and however that container grows after it; on a
// failure the text is left as it was.
TEST(StrictJson, TakingTheTextAnswersAsParseAndKeepsTheLargestValueInItsStorage) {
    const std::string big(70000, 'x'), bigger(90000, 'y');
    const std::string esc = R"(\"\\\n\u00e9\ud83d\ude00 Монгол)";
    struct Case {
        std::string text;
        json::json_pointer largest;  // where the storage should end up; empty for a failure
    };
    const std::vector<Case> cases = {
        {"\"" + esc + bigger + "\"", json::json_pointer("")},
        {R"(["a",")" + bigger + R"(","b",")" + big + R"(",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16])",
         json::json_pointer("/1")},
        {R"({"z":{"a":")" + big + R"("},"y":[")" + esc + bigger + R"("],"x":1})", json::json_pointer("/y/0")},
        {R"({"k":")" + bigger + R"(","k":1})", json::json_pointer()},         // a repeated key after it
        {"[\"" + bigger + "\x01\"]", json::json_pointer()},                  // a raw control character in it
        {R"([")" + big + R"(",")" + bigger + R"(\x"])", json::json_pointer()},  // a bad escape in the largest
        {R"([")" + bigger + R"(" 1])", json::json_pointer()},                 // malformed after it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 24));
        auto expected = util::json::parse(c.text);
        std::string text = c.text;
        const char* storage = text.data();
        auto taken = util::json::parse_taking(text);
        ASSERT_EQ(expected.has_value(), taken.has_value());
        if (!expected) {
            EXPECT_EQ(expected.error(), taken.error());
            EXPECT_EQ(text, c.text);
            continue;
        }
        EXPECT_EQ(*expected, *taken);
        EXPECT_EQ((*taken)[c.largest].get_ref<const std::string&>().data(), storage);
    }
    // A long value past a NUL: refused, and the text stays whole.
    std::string stops = "[1]" + std::string(1, '\0') + "\"" + bigger + "\"";
    const std::string stops_before = stops;
    EXPECT_FALSE(util::json::parse_taking(stops));
    EXPECT_EQ(stops, stops_before);
    // No long value: nothing to take.
    std::string small = R"({"a":[1,"b"]})";
    ASSERT_TRUE(util::json::parse_taking(small));
    EXPECT_EQ(small, R"({"a":[1,"b"]})");
}

// Only white space may stand after the value. A raw NUL byte is no end of the
// text: wherever it stands it is refused like any other stray byte, by every
// way of reading.
TEST(StrictJson, OnlyWhiteSpaceMayFollowTheValue) {
    using namespace std::string_literals;
    const std::string long_value(70000, 'v');
    const std::vector<std::string> refused = {
        "{\"Command\":9}\0GARBAGE"s,
        "{\"type\":\"80354763cafbe996\"}\0 anything"s,
        "[{\"id\":\"a\",\"title\":\"b\"}]\0 not JSON {{{"s,
        "[1]\0"s,
        "\0[1]"s,
        "[1,\0 2]"s,
        "{\"a\":\"x\0y\"}"s,  // raw inside a string as well
        "[\""s + long_value + "\"]\0"s,
        "[1] x",
        "[1] [2]",
        "[1]\f",
        "[1]\v",
        "[1]\u00a0",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text.substr(0, 40));
        for (std::size_t threshold : {std::size_t{0}, SIZE_MAX}) {
            auto parsed = util::json::parse_checked(text, threshold);
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().kind, util::json::ParseError::Kind::kMalformed);
        }
        EXPECT_FALSE(util::json::parse(text));
        std::string taken = text;
        EXPECT_FALSE(util::json::parse_taking(taken, 0));
        EXPECT_EQ(taken, text);
    }
    auto spaced = util::json::parse(" \t\r\n[1] \t\r\n");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(*spaced, json::array({1}));
    auto escaped = util::json::parse(R"(["a\u0000b"])");
    ASSERT_TRUE(escaped);
    EXPECT_EQ((*escaped)[0], "a"s + '\0' + "b");
}

// Error texts reach the logs: they say where and why, never what was read.
TEST(StrictJson, ErrorsDoNotQuoteTheTextRead) {
    for (const std::string text : {"{\"OTP\":\"918273\n\"}", "{\"OTP\":\"918273", "{\"OTP\":918273x}"}) {
        SCOPED_TRACE(text);
        auto parsed = util::json::parse(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().find("918273"), std::string::npos) << parsed.error();
        EXPECT_NE(parsed.error().find("syntax error"), std::string::npos) << parsed.error();
    }
}

TEST(StrictJson, RecordsAreObjectsOrArraysInDeclaredOrder) {
    constexpr std::string_view fields[] = {"a", "b", "c"};
    constexpr std::size_t optional[] = {2};
    const json object = {{"b", 2}, {"a", 1}};
    const json array = {1, 2, 3};
    auto from_object = util::json::record_fields(object, "struct R", fields, optional);
    ASSERT_TRUE(from_object);
    EXPECT_EQ(*(*from_object)[0], 1);
    EXPECT_EQ(*(*from_object)[1], 2);
    EXPECT_EQ((*from_object)[2], nullptr);
    auto from_array = util::json::record_fields(array, "struct R", fields);
    ASSERT_TRUE(from_array);
    EXPECT_EQ(*(*from_array)[2], 3);

    EXPECT_EQ(util::json::record_fields(json{1, 2}, "struct R", fields).error(),
              "invalid length 2, expected struct R with 3 elements");
    EXPECT_EQ(util::json::record_fields(json{{"a", 1}, {"c", 3}}, "struct R", fields).error(), "missing field `b`");
    EXPECT_EQ(util::json::record_fields(json("x"), "struct R", fields).error(),
              "invalid type: string \"x\", expected struct R");
}

}  // namespace
