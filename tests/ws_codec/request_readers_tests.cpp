/*
 * Checks how the fields of a JSON request are read: integers, the command number, the data text,
 * raw base64 payloads and file names, and how an error reply is built from the request. The field
 * readers take a pointer to a JSON value, where null stands for a missing member, and answer with
 * an empty optional when the value has the wrong shape. An empty string or list is a valid answer,
 * so the tests keep it apart from that empty optional.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ws_codec/request_readers.hpp"

namespace {

using namespace ws_server;
using nlohmann::json;

TEST(JsonInt, IntegersAndIntegerTextsWithin64Bits) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // The value is kept as JSON text so that it passes through the parser, which decides whether a
    // number is signed, unsigned or floating.
    struct Case {
        const char* value;  // JSON text
        std::optional<std::int64_t> expected;
    };
    // A fraction or an exponent makes a number floating, so 8.0 and 8e0 are refused although they
    // are whole. Strings may have one sign and white space around the number, but nothing between
    // the digits. The limits are tried from both sides: one past either end gives no value instead
    // of wrapping round.
    const Case cases[] = {
        {"8", 8},
        {"-8", -8},
        {"0", 0},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"9223372036854775808", std::nullopt},  // read as an unsigned integer, above the range
        {"18446744073709551615", std::nullopt},
        {"8.0", std::nullopt},
        {"8e0", std::nullopt},
        {R"("8")", 8},
        {R"(" +8 ")", 8},
        {R"("-0")", 0},
        {"\"\\u3000\\t99\\u00a0\"", 99},  // Unicode white space around the digits
        {R"("9223372036854775807")", kMax},
        {R"("-9223372036854775808")", kMin},
        {R"("9223372036854775808")", std::nullopt},
        {R"("-9223372036854775809")", std::nullopt},
        {R"("+-8")", std::nullopt},
        {R"("--8")", std::nullopt},
        {R"("+")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("8.0")", std::nullopt},
        {R"("0x10")", std::nullopt},
        {R"("1 2")", std::nullopt},
        {"\"\\u200b8\"", std::nullopt},  // zero-width space is not white space
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[8]", std::nullopt},
    };
    for (const auto& c : cases) {
        json value = json::parse(c.value);
        EXPECT_EQ(json_int(&value), c.expected) << c.value;
    }
    EXPECT_EQ(json_int(nullptr), std::nullopt);
}

TEST(RequestCommand, TypedRequestsHaveNone) {
    struct Case {
        const char* request;
        std::optional<std::int64_t> expected;
    };
    // A "type" member rules out a command, even when it is an empty string, but a null type counts
    // as absent. The name "Command" is case-sensitive, and a request that is not an object has no
    // command.
    const Case cases[] = {
        {R"({"Command":"99"})", 99},
        {R"({"Command":" 99 "})", 99},
        {R"({"Command":99.0})", std::nullopt},
        {R"({"type":null,"Command":99})", 99},
        {R"({"type":"e457cb50ed64bde0","Command":99,"data":"x"})", std::nullopt},
        {R"({"type":"","Command":3})", std::nullopt},
        {R"({"command":3})", std::nullopt},
        {R"([{"Command":3}])", std::nullopt},
        {R"("Command")", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(request_command(json::parse(c.request)), c.expected) << c.request;
}

TEST(DataText, StringsAsTheyAreStructuresCompactAndSorted) {
    struct Case {
        const char* data;
        std::optional<std::string> expected;
    };
    // A string comes back with its JSON escapes resolved, while an object or array is written out
    // again without blanks and with sorted keys, so the same content gives the same text. Numbers,
    // booleans and null are no data.
    const Case cases[] = {
        {R"("x")", "x"},
        {R"("")", ""},
        {R"("a\"b\n")", "a\"b\n"},
        {R"({"b":1,"a":[1,2]})", R"({"a":[1,2],"b":1})"},
        {R"({ "b" : 1 , "a" : 2 })", R"({"a":2,"b":1})"},
        {"[]", "[]"},
        {"123", std::nullopt},
        {"false", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        json value = json::parse(c.data);
        EXPECT_EQ(data_text(&value), c.expected) << c.data;
    }
    EXPECT_EQ(data_text(nullptr), std::nullopt);
}

TEST(RawRequest, RejectionsAndPayload) {
    // The first argument is the payload and the second the text that goes with it. The answer is
    // an error code, or an empty optional if the request may go on. A text of white space alone
    // counts as missing, and the ideographic space is white space too.
    EXPECT_EQ(raw_request_rejection("AAEC", std::nullopt), "missing_data");
    EXPECT_EQ(raw_request_rejection("AAEC", " \u3000"), "missing_data");
    EXPECT_EQ(raw_request_rejection("abc", "sign this"), "invalid_request");
    EXPECT_EQ(raw_request_rejection("Zh==", "sign this"), "invalid_request");  // stray bits
    EXPECT_EQ(raw_request_rejection(" AAEC\n", "sign this"), std::nullopt);

    // Canonical standard base64 only; blanks around it are trimmed.
    struct Case {
        const char* text;
        std::optional<util::Bytes> bytes;
    };
    // In "AB==" the second character stands for 1 (000001), but its low four bits belong to no
    // byte and must be zero, so "AA==" is the one accepted spelling of a single zero byte. An
    // empty text decodes to no bytes and is not an error.
    const Case cases[] = {
        {"AAEC", util::Bytes{0, 1, 2}},
        {"  AAEC\r\n", util::Bytes{0, 1, 2}},
        {"", util::Bytes{}},
        {"AA==", util::Bytes{0}},
        {"AAE=", util::Bytes{0, 1}},
        {"AB==", std::nullopt},      // stray bits in the last character
        {"AA=", std::nullopt},       // padding missing
        {"AA", std::nullopt},
        {"AA==AAEC", std::nullopt},  // padding in the middle
        {"AA-_", std::nullopt},      // URL alphabet
        {"AA EC", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = decode_raw_payload(c.text);
        // This asks whether a result is expected at all, so the empty payload, which holds a value
        // of no bytes, is checked as a success.
        if (c.bytes) {
            ASSERT_TRUE(decoded) << c.text;
            EXPECT_EQ(*decoded, *c.bytes) << c.text;
        } else {
            ASSERT_FALSE(decoded) << c.text;
            EXPECT_TRUE(decoded.error().starts_with("bad data: ")) << decoded.error();
        }
    }
    // The decoder's own message is passed on unchanged after the prefix.
    EXPECT_EQ(bad_cert_error("Invalid input length: 5"), "bad cert: Invalid input length: 5");
    EXPECT_EQ(missing_recipient_cert_error(), "missing recipient cert");
}

TEST(CommandError, EchoesTheRequestWithStatusAndDescription) {
    // The request already has a "Status", which the reply must overwrite. Its other members come
    // back as they were, with keys sorted at each level, so the reply can be compared as exact
    // text.
    json request = json::parse(R"({"Command":3,"RegID":"R1","Status":"Ok","x":{"b":2,"a":1}})");
    EXPECT_EQ(command_error(request, "user_cancelled"),
              R"({"Command":3,"Description":"user_cancelled","RegID":"R1","Status":"Error","x":{"a":1,"b":2}})");
    EXPECT_EQ(command_error(json::parse(R"({"Command":4})"), "Таны \"сонгосон\""),
              R"({"Command":4,"Description":"Таны \"сонгосон\"","Status":"Error"})");
}

TEST(SignFileNames, StringNamesOfObjectEntries) {
    json files = json::parse(
        R"([{"SignFileName":"a.pdf"},{"SignFileName":1},"b.pdf",{"other":"c"},{"SignFileName":"d.pdf","x":1}])");
    // Entries that are not objects, or whose name is missing or not a string, are skipped without
    // failing the list, and the rest keep their order.
    EXPECT_EQ(sign_file_names(&files), (std::vector<std::string>{"a.pdf", "d.pdf"}));
    json empty = json::array();
    EXPECT_EQ(sign_file_names(&empty), std::vector<std::string>{});
    json object = json::object();
    // An object in place of the array gives no list, unlike the empty array above, which gives an
    // empty one.
    EXPECT_EQ(sign_file_names(&object), std::nullopt);
    EXPECT_EQ(sign_file_names(nullptr), std::nullopt);
}

}  // namespace
