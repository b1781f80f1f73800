/*
 * Table-driven checks of how a signing request's JSON becomes a stamp image for display, a page
 * choice and a stamp box, and of how a stamp saved on disk stands in for a picture that was not
 * given. The JSON tests compare one result per row and name the row's input on failure. The file
 * test takes two loaders through the same steps in one temporary folder, so it has to empty that
 * folder between them. No bridge, token or window is involved.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "ws_flows/request_stamp.hpp"

namespace {

using nlohmann::json;
using ws_server::request_stamp_data_url;
using ws_server::resolve_auto_placement;

std::string b64(std::initializer_list<std::uint8_t> bytes) {
    return util::base64_encode(std::vector<std::uint8_t>(bytes));
}

TEST(RequestStamp, DataUrlFromTheTrimmedBase64Text) {
    const std::string png = b64({0x89, 'P', 'N', 'G', 0x0d, 0x0a}), jpeg = b64({0xff, 0xd8, 0xff, 0xe0}),
                      gif = b64({'G', 'I', 'F', '8', '9', 'a'}), other = b64({1, 2, 3, 4});
    // The image type comes from the leading decoded bytes, with PNG as the fallback: ff d8 ff e0
    // encodes to /9j/4A== and gives JPEG. The same text with a line feed inside keeps the line
    // feed and gets PNG, because trimming touches the ends alone.
    struct Case {
        json stamp;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {jpeg + "\n", "data:image/jpeg;base64," + jpeg},
        {" " + png + "\r\n", "data:image/png;base64," + png},
        {gif, "data:image/gif;base64," + gif},
        {other, "data:image/png;base64," + other},
        {"AAA=", "data:image/png;base64,AAA="},  // two bytes only
        {"abc", "data:image/png;base64,abc"},    // base64 characters that do not decode
        {"/9j/\n4A==", "data:image/png;base64,/9j/\n4A=="},
        {" \t\u3000", std::nullopt},
        {"", std::nullopt},
        // Not base64 text at all: nothing for the pop-up.
        {"javascript:alert(1)", std::nullopt},
        {"AAAA\"><script>", std::nullopt},
        {"AAAA\u2028", "data:image/png;base64,AAAA"},  // trimmed: U+2028 is white space
        {"AA\u2028AA", std::nullopt},
        {42, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(request_stamp_data_url(json{{"Stamp", c.stamp}}), c.url) << c.stamp;
    EXPECT_EQ(request_stamp_data_url(json::object()), std::nullopt);
    // A request that is an array has no stamp, even when its first element carries one.
    EXPECT_EQ(request_stamp_data_url(json::array({json{{"Stamp", png}}})), std::nullopt);
}

TEST(AutoPlacement, PageChoice) {
    struct Case {
        const char* request;
        const char* page;
    };
    // A PageNumber that is a positive integer, or text such as "3", wins. Otherwise the top-level
    // SignaturePage decides: 1 gives last, 2 gives all, and the other values tried here give
    // first. 2.0 and 1.0 do not count as integers, and a SignaturePage nested in SignLocation is
    // not read.
    const Case cases[] = {
        {R"({"SignLocation":{"PageNumber":"3"}})", "3"},
        {R"({"SignLocation":{"PageNumber":12}})", "12"},
        {R"({"SignLocation":{"PageNumber":0},"SignaturePage":1})", "last"},
        {R"({"SignLocation":{"PageNumber":-4},"SignaturePage":"2"})", "all"},
        {R"({"SignLocation":{"SignaturePage":1}})", "first"},
        {R"({"SignLocation":{"PageNumber":2.0},"SignaturePage":2})", "all"},
        {R"({"SignaturePage":3})", "first"},
        {R"({"SignaturePage":1.0})", "first"},
        {R"({"SignLocation":[1],"SignaturePage":1})", "last"},
        {R"({})", "first"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_auto_placement(json::parse(c.request)).page, c.page) << c.request;
}

TEST(AutoPlacement, PositionAndSizeInPercentLimited) {
    struct Case {
        const char* location;
        double nx, ny, nw, nh;
    };
    // Inputs are percentages and results are fractions, so 42.5 becomes 0.425. Readable values out
    // of range move to the nearest limit: a Width of 2 gives 0.05 and one of 60 gives 0.5.
    const Case cases[] = {
        {R"({})", 0, 0.85, 0.3, 0.15},
        {R"({"LocationX":150,"LocationY":-5,"Width":2,"Height":90})", 1, 0, 0.05, 0.3},
        {R"({"LocationX":-5,"LocationY":"42.5","Width":"60","Height":" 20 "})", 0, 0.425, 0.5, 0.2},
        {R"({"LocationX":"+12","LocationY":"1e1","Width":25.5,"Height":5})", 0.12, 0.1, 0.255, 0.05},
        // Unreadable values take the defaults, the non-finite ones included.
        {R"({"LocationX":"NaN","LocationY":"inf","Width":"-Infinity","Height":"1e400"})", 0, 0.85, 0.3, 0.15},
        {R"({"LocationX":"nan","LocationY":"infinity","Width":true,"Height":null})", 0, 0.85, 0.3, 0.15},
        {R"({"LocationX":"12px","LocationY":"","Width":[20],"Height":"+-5"})", 0, 0.85, 0.3, 0.15},
        {R"({"LocationX":"0x10","LocationY":" ","Width":{},"Height":"--5"})", 0, 0.85, 0.3, 0.15},
    };
    for (const auto& c : cases) {
        json request{{"SignLocation", json::parse(c.location)}};
        auto p = resolve_auto_placement(request);
        EXPECT_DOUBLE_EQ(p.nx, c.nx) << c.location;
        EXPECT_DOUBLE_EQ(p.ny, c.ny) << c.location;
        EXPECT_DOUBLE_EQ(p.nw, c.nw) << c.location;
        // The height is optional in the result, so it must be present before the next line
        // dereferences it.
        ASSERT_TRUE(p.nh);
        EXPECT_DOUBLE_EQ(*p.nh, c.nh) << c.location;
    }
    // A "SignLocation" that is not an object: every default.
    auto p = resolve_auto_placement(json{{"SignLocation", "10,20"}});
    EXPECT_EQ(p.nx, 0);
    EXPECT_EQ(p.ny, 0.85);
}

// The given picture wins; without one the saved stamp is read; a missing
// file or folder is no stamp, never an error.
TEST(SavedStamp, GivenPictureElseTheSavedFileElseNone) {
    kktest::TempDir data;  // the data folder
    const util::Bytes given{1, 2, 3}, saved{0x89, 'P', 'N', 'G'};
    for (auto load : {ws_server::load_saved_stamp_upload, ws_server::load_saved_stamp_bulk}) {
        EXPECT_EQ(load(std::nullopt, data.path()), std::nullopt);
        EXPECT_EQ(load(std::nullopt, std::nullopt), std::nullopt);
        ASSERT_TRUE(util::write_file_atomic(data.path() / "stamp", saved));
        EXPECT_EQ(load(given, data.path()), given);
        // An empty picture still counts as given: it comes back empty and the saved file does not
        // replace it.
        EXPECT_EQ(load(util::Bytes{}, data.path()), util::Bytes{});
        EXPECT_EQ(load(std::nullopt, data.path()), saved);
        EXPECT_EQ(load(std::nullopt, data.path() / "elsewhere"), std::nullopt);
        // The next loader begins with the empty-folder check, which a leftover file would make
        // fail.
        std::filesystem::remove(data.path() / "stamp");
    }
}

}  // namespace
