/*
 * Packs a small front-end folder into an asset store and checks how requests are answered from it.
 * The fixture goes through the real packing and loading steps, so each test using it covers those
 * too. Serving decodes the request path, looks for a matching key, falls back to the index page
 * and picks a content type; the later tests check the decoding, the type choice and the content
 * security policy separately.
 */
#include <gtest/gtest.h>

#include "config/assets.hpp"
#include "test_support.hpp"

namespace {

constexpr std::string_view kOrigin = "kavrel://localhost";
const std::string kPage = "<!doctype html><html lang=\"en\"><head><title>KavrelKey</title></head></html>";
// The length 16 is given explicitly because the header contains zero bytes, at which a plain C
// string would end. With the filler the file has 316 bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(300, 'p');

// A small front-end build: the page, a script, a stylesheet, an icon, the stamp.
config::AssetStore fixture_store() {
    // The folder is local to this function while the store is returned, so the store has to work
    // from the packed bytes it takes over and not from the files.
    kktest::TempDir dist;
    kktest::write_file(dist / "index.html", kPage);
    std::filesystem::create_directories(dist / "assets");
    kktest::write_file(dist / "assets/index-abc.js", "export const x = 1;\n");
    kktest::write_file(dist / "assets/index-abc.css", ":root{--spacing:.25rem}\n");
    kktest::write_file(dist / "assets/logo-abc.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    kktest::write_file(dist / "default_stamp.png", kPng);
    std::filesystem::create_directories(dist / "help");
    kktest::write_file(dist / "help/index.html", "<p>help</p>");
    kktest::write_file(dist / "about.html", "<p>about</p>");
    kktest::write_file(dist / "Хэрэглэгч.txt", "utf-8 name");
    auto pack = config::pack_assets(dist.path());
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // function that returns a store.
    EXPECT_TRUE(pack) << pack.error();
    auto store = config::AssetStore::from_owned_pack(std::move(*pack));
    EXPECT_TRUE(store) << store.error();
    return std::move(*store);
}

TEST(AssetStore, PackRoundTripsEveryFile) {
    auto store = fixture_store();
    // Keys come back in byte order. The Cyrillic name is last because its UTF-8 bytes are larger
    // than any ASCII character.
    EXPECT_EQ(store.keys(), (std::vector<std::string>{
                                "/about.html", "/assets/index-abc.css", "/assets/index-abc.js",
                                "/assets/logo-abc.svg", "/default_stamp.png", "/help/index.html",
                                "/index.html", "/Хэрэглэгч.txt"}));
    auto page = store.get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(std::string(page->begin(), page->end()), kPage);
    auto stamp = store.get("/default_stamp.png");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->size(), kPng.size());
    EXPECT_FALSE(store.get("index.html"));  // keys carry their leading "/"

    // The data ends inside its first entry. Loading must report that instead of reading past the
    // end, and the message counts entries from 0. Input too short to be a pack at all fails as
    // well.
    util::Bytes bad = {'K', 'K', 'A', 'S', 'S', 'E', 'T', '1', 2, 0, 0, 0, 5, 0, 0, 0, '/', 'a'};
    auto truncated = config::AssetStore::from_pack(bad);
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error(), "asset pack: truncated at entry 0");
    EXPECT_FALSE(config::AssetStore::from_pack(util::Bytes{'x'}));
}

TEST(AssetServing, RequestsAnsweredByTheServingAlgorithm) {
    auto store = fixture_store();
    struct Case {
        std::string url;
        const char* key;
        const char* type;
        const char* missing = nullptr;  // the path the page stands in for
    };
    // A path is tried as it stands, with ".html" added and with "/index.html" added, before the
    // index page stands in. "/help/" loses its trailing slash, finds neither "/help" nor
    // "/help.html" and ends at "/help/index.html". The query string is ignored. In "%ZZ%C3" the
    // invalid escape stays as text and the lone byte becomes U+FFFD.
    const Case cases[] = {
        {"kavrel://localhost", "/index.html", "text/html"},
        {"kavrel://localhost/", "/index.html", "text/html"},
        {"kavrel://localhost/index.html", "/index.html", "text/html"},
        {"kavrel://localhost/index", "/index.html", "text/html"},  // path + ".html"
        {"kavrel://localhost/sign/pdf", "/index.html", "text/html", "sign/pdf"},  // a front-end route
        {"kavrel://localhost/sign/pdf/", "/index.html", "text/html", "sign/pdf"},
        {"kavrel://localhost/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
        {"kavrel://localhost/assets/index-abc.css", "/assets/index-abc.css", "text/css"},
        {"kavrel://localhost/assets/logo-abc.svg", "/assets/logo-abc.svg", "image/svg+xml"},
        {"kavrel://localhost/default_stamp.png", "/default_stamp.png", "image/png"},
        {"kavrel://localhost/default%5Fstamp.png", "/default_stamp.png", "image/png"},
        {"kavrel://localhost/default_stamp.png/", "/default_stamp.png", "image/png"},
        {"kavrel://localhost/%D0%A5%D1%8D%D1%80%D1%8D%D0%B3%D0%BB%D1%8D%D0%B3%D1%87.txt",
         "/Хэрэглэгч.txt", "text/plain"},
        {"kavrel://localhost/about", "/about.html", "text/html"},  // path + ".html"
        {"kavrel://localhost/help/", "/help/index.html", "text/html"},  // path + "/index.html"
        {"kavrel://localhost/missing.js", "/index.html", "text/javascript", "missing.js"},  // type from the path
        {"kavrel://localhost/missing.json", "/index.html", "application/json", "missing.json"},
        {"kavrel://localhost/x.unknown", "/index.html", "text/html", "x.unknown"},
        {"kavrel://localhost/%ZZ%C3", "/index.html", "text/html", "%ZZ\xEF\xBF\xBD"},  // broken escapes
        {"kavrel://localhost/assets/index-abc.js?v=2", "/assets/index-abc.js", "text/javascript"},
        {"https://evil.example/assets/index-abc.js", "/index.html", "text/html"},  // other origin: no path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = config::serve_asset(store, c.url, kOrigin);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 200);
        // served_key names the asset whose bytes were sent, which differs from the requested path
        // after a fallback. The content type can still follow the request: missing.js gets the
        // index page as text/javascript.
        EXPECT_EQ(r->served_key, c.key);
        EXPECT_EQ(r->content_type, c.type);
        // The note is set only when the index page stands in for a named path. A bare origin,
        // "/index" and a URL of another origin also end at the index page but leave it empty.
        EXPECT_EQ(r->fallback_note,
                  c.missing ? "Asset `" + std::string(c.missing) + "` not found; fallback to index.html" : "");
        auto expected = store.get(c.key);
        // The body must equal the stored bytes exactly, so serving may not inject or rewrite
        // anything in the page.
        EXPECT_EQ(r->body, *expected);
        // The count is asserted first because the next lines index into the list. Their order is
        // part of the check.
        ASSERT_EQ(r->headers.size(), 2u);
        EXPECT_EQ(r->headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin",
                                                                      "kavrel://localhost"}));
        EXPECT_EQ(r->headers[1].first, "Content-Security-Policy");
    }

    // A default-constructed store holds no keys, so even the index page fallback fails. This is
    // the one case here that returns an error, and it names the path without its leading slash.
    config::AssetStore empty;
    auto missing = config::serve_asset(empty, "kavrel://localhost/app.js", kOrigin);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "asset not found: app.js");
}

TEST(AssetServing, PathDecodingAndContentTypes) {
    // Decoding accepts any input and puts U+FFFD where the bytes are not valid UTF-8. The three
    // bytes of the encoded surrogate yield one replacement character together. A percent sign
    // without two hex digits is kept as it is.
    const std::pair<const char*, const char*> paths[] = {
        {"/a%20b/", "/a b"},
        {"/%E2%82%AC", "/€"},
        {"/%FF", "/\xEF\xBF\xBD"},          // invalid byte
        {"/%C3", "/\xEF\xBF\xBD"},          // truncated sequence
        {"/%ED%A0%80", "/\xEF\xBF\xBD"},    // surrogate
        {"/100%", "/100%"},                 // lone percent kept
        {"//", "/"},                        // only one trailing "/" goes
    };
    for (const auto& [in, out] : paths) EXPECT_EQ(config::decode_request_path(in), out) << in;

    // Plain text has no recognizable signature, so with these bytes the type has to come from the
    // file extension. The other three samples start with the signature of their format.
    const util::Bytes text = {'h', 'i'};
    const util::Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0};
    const util::Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
    const util::Bytes wasm = {0x00, 'a', 's', 'm', 1, 0, 0, 0};
    // A recognized signature wins over the extension: "a.bin" is application/octet-stream with
    // text but image/png with PNG bytes. The exception is .svg, which keeps its type. An unknown
    // or absent extension gives text/html, which suits front-end routes.
    const std::tuple<const char*, const util::Bytes*, const char*> types[] = {
        {"a.css", &text, "text/css"},       {"a.less", &text, "text/css"},
        {"a.sass", &text, "text/css"},      {"a.styl", &text, "text/css"},
        {"a.csv", &text, "text/csv"},       {"a.html", &text, "text/html"},
        {"a.ico", &text, "image/vnd.microsoft.icon"},
        {"a.js", &text, "text/javascript"}, {"a.mjs", &text, "text/javascript"},
        {"a.json", &text, "application/json"}, {"a.jsonld", &text, "application/ld+json"},
        {"a.mp4", &text, "video/mp4"},      {"a.rtf", &text, "application/rtf"},
        {"a.svg", &text, "image/svg+xml"},  {"a.txt", &text, "text/plain"},
        {"a.bin", &text, "application/octet-stream"}, {"a.weird", &text, "text/html"},
        {"route", &text, "text/html"},
        {"a.png", &png, "image/png"},       {"a.bin", &png, "image/png"},  // bytes first
        {"a.svg", &png, "image/svg+xml"},   // .svg keeps its type
        {"photo", &jpeg, "image/jpeg"},     {"pdf.wasm", &wasm, "application/wasm"},
    };
    for (const auto& [path, bytes, type] : types)
        EXPECT_EQ(config::content_type_for(path, *bytes), type) << path;
}

// The semicolon in the searched text closes the source list, so adding a second source to
// script-src or style-src fails the test. Searching for "unsafe" covers both 'unsafe-inline' and
// 'unsafe-eval' in any directive.
TEST(AssetServing, PolicyAllowsOnlyOwnScriptsAndBlobWorkers) {
    std::string csp = config::kContentSecurityPolicy;
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
    EXPECT_NE(csp.find("worker-src 'self' blob:;"), std::string::npos);
    EXPECT_NE(csp.find("style-src 'self';"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe"), std::string::npos);
    EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
}

}  // namespace
