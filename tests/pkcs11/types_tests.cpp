// The token records' JSON forms and the cleaning of driver texts.
#include <gtest/gtest.h>

#include "pkcs11/text.hpp"
#include "pkcs11/types.hpp"

// The writer has one fixed key order, while the reader accepts an object with its keys in any
// order or a plain array in declared order.
TEST(TokenInfoJson, WritesDeclaredOrderAndReadsBothForms) {
    // The label mixes Cyrillic letters with quotes: the quotes are escaped in the JSON, the
    // letters stay as plain UTF-8.
    pkcs11::TokenInfo token{3, "Алтан \"A\"", "Maker", "M1", "0012", "/opt/d/libx.so"};
    std::string text = pkcs11::to_json_text(token);
    EXPECT_EQ(text, R"({"slot_id":3,"label":"Алтан \"A\"","manufacturer":"Maker","model":"M1",)"
                    R"("serial":"0012","driver_path":"/opt/d/libx.so"})");
    EXPECT_EQ(pkcs11::token_info_from_json_text(text), token);

    // The keys are reversed, an unknown one is added, and two strings are empty. The unknown key
    // is skipped, and empty strings count as present.
    auto reordered = pkcs11::token_info_from_json_text(
        R"({"driver_path":"/d.so","serial":"S","model":"","extra":1,"manufacturer":"","label":"L","slot_id":0})");
    ASSERT_TRUE(reordered) << reordered.error();
    EXPECT_EQ(reordered->driver_path, "/d.so");

    // An array has no keys, so position alone decides: 1 becomes the slot, "L" the label, and the
    // sixth element the driver path.
    auto array = pkcs11::token_info_from_json_text(R"([1,"L","M","Mo","S","/d.so"])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, (pkcs11::TokenInfo{1, "L", "M", "Mo", "S", "/d.so"}));
}

// Each record has one defect, so the expected text can only come from that one. The pair of empty
// keys shows that a repeated key is refused even when it is not a field of the record, though a
// single unknown key is accepted. A quoted "1" is a wrong type, whereas -1 is a number with a
// wrong value.
TEST(TokenInfoJson, RefusesMalformedRecordsWithReadableTexts) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"([1,"L","M","Mo","S"])", "invalid length 5, expected struct TokenInfo with 6 elements"},
        {R"({"slot_id":1,"label":"L","manufacturer":"M","model":"Mo","serial":"S"})", "missing field `driver_path`"},
        {R"({"slot_id":1,"label":"L","label":"X","manufacturer":"M","model":"Mo","serial":"S","driver_path":"d"})",
         "duplicate field `label`"},
        {R"({"":1,"slot_id":1,"label":"L","manufacturer":"M","model":"Mo","serial":"S","driver_path":"d","":2})",
         "duplicate field ``"},
        {R"("token")", "invalid type: string \"token\", expected struct TokenInfo"},
        {R"({"slot_id":"1","label":"L","manufacturer":"M","model":"Mo","serial":"S","driver_path":"d"})",
         "invalid type: string \"1\", expected u64"},
        {R"({"slot_id":-1,"label":"L","manufacturer":"M","model":"Mo","serial":"S","driver_path":"d"})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"slot_id":1,"label":null,"manufacturer":"M","model":"Mo","serial":"S","driver_path":"d"})",
         "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        auto token = pkcs11::token_info_from_json_text(c.json);
        ASSERT_FALSE(token) << c.json;
        EXPECT_EQ(token.error(), c.error);
    }
    // For JSON cut off in the middle only the failure is required; the wording is left open.
    EXPECT_FALSE(pkcs11::token_info_from_json_text("{\"slot_id\":"));
}

// Every key is written even when its value is absent: an empty optional becomes null instead of
// being dropped, so readers can rely on the full set of keys.
TEST(TokenHealthJson, WritesEveryKeyInDeclaredOrder) {
    EXPECT_EQ(pkcs11::to_json_text(pkcs11::TokenHealth{}),
              R"({"scanning":false,"scan_ms":0,"last_ok_ms":null,"card_present":null,"card_busy":false,)"
              R"("stalled":false,"last_error":null,"log_path":null})");
    // The initialiser is positional, so the values follow the declared order: 26000 is scan_ms, 5
    // is last_ok_ms, and the `true` after `false` is stalled. Reordering the struct's members
    // would break this line.
    pkcs11::TokenHealth busy{true, 26000, 5, std::nullopt, false, true, "libx.so: failed", "/l/kavrelkey.log"};
    EXPECT_EQ(pkcs11::to_json_text(busy),
              R"({"scanning":true,"scan_ms":26000,"last_ok_ms":5,"card_present":null,"card_busy":false,)"
              R"("stalled":true,"last_error":"libx.so: failed","log_path":"/l/kavrelkey.log"})");
}

TEST(DriverText, DecodesLossilyAndTrimsPaddedFields) {
    // Some literals are split after an escape, as in "Bad\xFF" "byte": b is a hex digit, so
    // without the split the compiler would read it as part of the escape.
    struct Case {
        std::string field;
        std::string text;
    } cases[] = {
        {"Token A                         ", "Token A"},
        {"                                ", ""},
        {"\t Token\xC2\xA0 ", "Token"},                        // tab and no-break space trimmed too
        {"Bad\xFF" "byte", "Bad\xEF\xBF\xBD" "byte"},           // invalid byte replaced
        {"Cut\xE2\x82", "Cut\xEF\xBF\xBD"},                    // truncated character: one replacement
        {"Монгол токен   ", "Монгол токен"},
    };
    for (const auto& c : cases) {
        // The length is passed explicitly because PKCS#11 text fields are padded with blanks and
        // carry no terminating zero.
        EXPECT_EQ(pkcs11::token_field_text(reinterpret_cast<const unsigned char*>(c.field.data()), c.field.size()),
                  c.text);
    }
}
