/*
 * Checks how a stamp placement is read from JSON text and how its page text then becomes
 * zero-based page indexes. The reader hands back either a placement or an error text, and both
 * sides are compared exactly, so changed wording fails here. The page text passes through the
 * reader unchecked ("x" is accepted); its meaning is settled later, against the page count.
 */
#include "signing/pdf/placement.hpp"

#include <gtest/gtest.h>

using signing::pdf::placement_from_json_text;
using signing::pdf::select_pages;

// In the object form, key order is free and unknown keys are skipped. In the array form, position
// decides: nx, ny, nw, nh, page.
TEST(PlacementReader, ObjectAndArrayForms) {
    struct Case {
        const char* json;
        double nx, ny, nw;
        std::optional<double> nh;
        const char* page;
    };
    const Case cases[] = {
        {R"({"nx":0.1,"ny":0.2,"nw":0.3,"nh":0.4,"page":"first"})", 0.1, 0.2, 0.3, 0.4, "first"},
        {R"({"page":"2","nw":1,"other":[1],"ny":0,"nx":2})", 2, 0, 1, std::nullopt, "2"},
        {R"({"nx":0.5,"ny":0.5,"nw":0.5,"nh":null,"page":"all"})", 0.5, 0.5, 0.5, std::nullopt, "all"},
        {R"([0.65, 0.8, 0.22, null, "last"])", 0.65, 0.8, 0.22, std::nullopt, "last"},
        {R"([1, 2, 3, 4, "x"])", 1, 2, 3, 4, "x"},
    };
    for (const auto& c : cases) {
        auto p = placement_from_json_text(c.json);
        ASSERT_TRUE(p) << c.json << ": " << p.error();
        EXPECT_EQ(p->nx, c.nx) << c.json;
        EXPECT_EQ(p->ny, c.ny) << c.json;
        EXPECT_EQ(p->nw, c.nw) << c.json;
        // Compares two optionals: a missing `nh` and an explicit null must both arrive as no
        // value, not as 0.
        EXPECT_EQ(p->nh, c.nh) << c.json;
        EXPECT_EQ(p->page, c.page) << c.json;
    }
}

TEST(PlacementReader, RefusesWithTheReaderTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"nx":0.1,"ny":0.2,"nw":0.3})", "missing field `page`"},
        {R"({"ny":0.2,"nw":0.3,"page":"all"})", "missing field `nx`"},
        {R"([0.1, 0.2, 0.3, "all"])", "invalid length 4, expected struct Placement with 5 elements"},
        {R"({"nx":0.1,"nx":0.5,"ny":0.2,"nw":0.3,"page":"all"})", "duplicate field `nx`"},
        {R"("first")", "invalid type: string \"first\", expected struct Placement"},
        {R"({"nx":"a","ny":0.2,"nw":0.3,"page":"all"})", "invalid type: string \"a\", expected f64"},
        {R"({"nx":0.1,"ny":0.2,"nw":0.3,"page":2})", "invalid type: integer `2`, expected a string"},
    };
    for (const auto& [json, text] : cases) {
        auto p = placement_from_json_text(json);
        ASSERT_FALSE(p) << json;
        EXPECT_EQ(p.error(), text) << json;
    }
    // Any repeated key is refused, also one the record does not have.
    EXPECT_EQ(placement_from_json_text(R"({"x":1,"x":2,"nx":0,"ny":0,"nw":0,"page":"all"})").error(),
              "duplicate field `x`");
    // The same unknown key given once is fine, so the refusal above is due to the repetition.
    EXPECT_TRUE(placement_from_json_text(R"({"x":1,"nx":0,"ny":0,"nw":0,"page":"all"})"));
}

TEST(PageSelection, ReadsFirstLastAllAndNumbers) {
    using V = std::vector<std::size_t>;
    // Text that is not a page number from 1 to 3 falls back to every page. The two 20-digit cases
    // are the largest 64-bit value and one past it.
    const V all3 = {0, 1, 2};
    const std::pair<const char*, V> cases[] = {
        {"first", {0}}, {"last", {2}}, {"all", all3}, {"2", {1}}, {"+3", {2}}, {"0003", {2}},
        {"7", all3}, {"0", all3}, {"-1", all3}, {"second", all3}, {"First", all3}, {"", all3},
        {"+", all3}, {"++2", all3}, {" 2", all3}, {"18446744073709551615", all3},
        {"18446744073709551616", all3},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(select_pages(text, 3), expected) << '"' << text << '"';
    EXPECT_TRUE(select_pages("first", 0).empty());
}
