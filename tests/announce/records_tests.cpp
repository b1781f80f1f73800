// Feed records, version bounds and the notified store, as plain functions.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "announce/records.hpp"
#include "announce/store.hpp"
#include "test_support.hpp"

namespace {

using announce::Announcement;
namespace fs = std::filesystem;

// Fills the fields in the order id, title, url, min_version, max_version. An empty-brace argument
// leaves a field absent, which is not the same as an empty string: the writer gives null for the
// first and a pair of quotes for the second.
Announcement rec(std::string id, std::string title, std::optional<std::string> url = {},
                 std::optional<std::string> min = {}, std::optional<std::string> max = {}) {
    return {std::move(id), std::move(title), std::move(url), std::move(min), std::move(max)};
}

// A document yields its whole list or fails. A record is an object or an array read by position.
// Unknown keys are ignored, yet a key given twice fails even when it is unknown. id and title must
// be strings, while the other fields may also be null or left out.
TEST(AnnounceFeed, ReadsBothFormsAndRefusesTheRest) {
    using namespace std::string_view_literals;
    // A string_view carries its own length. The case with a NUL needs that: through a plain char
    // pointer the text would end at the NUL and read as a good list.
    struct Case {
        std::string_view document;
        std::optional<std::vector<Announcement>> expected;  // none: the document fails
    };
    // The first element decides what an array is. A string makes it one record, so three strings
    // become id, title and url; an array or object makes it a list of records. Among the arrays by
    // position below, two, three and five elements pass, one and six fail.
    const Case cases[] = {
        {R"({"id":"a","title":"T"})", {{rec("a", "T")}}},
        {R"( {"title":"T","id":"a","url":null,"min_version":"1","max_version":""} )",
         {{rec("a", "T", std::nullopt, "1", "")}}},
        {R"({"id":"a","title":"T","url":"https://x/y"})", {{rec("a", "T", "https://x/y")}}},
        {R"({"id":"a","title":"T","extra":[1,{"k":null}],"more":{"x":[]}})", {{rec("a", "T")}}},
        {R"({"id":"a","title":"T","url":5})", std::nullopt},
        {R"({"id":"a","title":"T","url":false})", std::nullopt},
        {R"({"id":"a","id":"a","title":"T"})", std::nullopt},            // repeated key
        {R"({"id":"a","title":"T","x":1,"x":2})", std::nullopt},        // repeated unknown key too
        {R"({"id":"a","title":"T","url":null,"url":null})", std::nullopt},
        {R"({"id":"a"})", std::nullopt},
        {R"({"title":"T"})", std::nullopt},
        {R"({"id":7,"title":"T"})", std::nullopt},
        {R"({"id":null,"title":"T"})", std::nullopt},
        {"[]", {{}}},
        {R"(["a","T"])", {{rec("a", "T")}}},
        {R"(["a","T",null,null,null])", {{rec("a", "T")}}},
        {R"(["a","T","u","1.0","2.0"])", {{rec("a", "T", "u", "1.0", "2.0")}}},
        {R"(["a","T",null,null,null,null])", std::nullopt},
        {R"(["a"])", std::nullopt},
        {R"(["a","b","c"])", {{rec("a", "b", "c")}}},  // one record, not three
        {R"([["a","T"],{"id":"b","title":"U"}])", {{rec("a", "T"), rec("b", "U")}}},
        {R"([{"id":"a","title":"T"},{"id":"b"}])", std::nullopt},  // no partial list
        {R"([{"id":"a","title":"T"},{"id":"a","title":"T"}])", {{rec("a", "T"), rec("a", "T")}}},
        {R"("text")", std::nullopt},
        {"1", std::nullopt},
        {"true", std::nullopt},
        {"false", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {R"({"id":"a","title":"T"} x)", std::nullopt},
        {R"({"id":"a","title":"T"}{})", std::nullopt},
        {"{\"id\":\"a\",\"title\":\"T\"}\t\r\n ", {{rec("a", "T")}}},
        {"[{\"id\":\"a\",\"title\":\"T\"}]\0 not JSON {{{"sv, std::nullopt},  // a NUL ends nothing
        {"{\"id\":\"a\",\"title\":\"\xff\"}", std::nullopt},  // not UTF-8
        {R"({"id":"\u00e9 ","title":"Сар \"1\""})", {{rec("\u00e9 ", "Сар \"1\"")}}},
    };
    for (const auto& c : cases) {
        auto got = announce::read_payload(c.document);
        // An expected failure ends its case here, because the checks below dereference both
        // results.
        if (!c.expected) {
            EXPECT_FALSE(got) << c.document;
            continue;
        }
        ASSERT_TRUE(got) << c.document << ": " << got.error();
        EXPECT_EQ(*got, *c.expected) << c.document;
    }
}

TEST(AnnounceFeed, RecordFailuresNameTheirReason) {
    // nlohmann parses the text first and throws on bad syntax, so the errors compared here concern
    // the shape of the record alone. A record that gets through becomes the word "accepted", which
    // makes a mismatch readable.
    auto reason = [](const char* value) {
        auto r = Announcement::deserialize(nlohmann::json::parse(value));
        return r ? std::string("accepted") : r.error();
    };
    EXPECT_EQ(reason(R"({"title":"T"})"), "missing field `id`");
    EXPECT_EQ(reason(R"({"id":"a"})"), "missing field `title`");
    EXPECT_EQ(reason(R"(["a"])"), "invalid length 1, expected struct Announcement with 5 elements");
    EXPECT_EQ(reason("3"), "invalid type: integer `3`, expected struct Announcement");
}

// The writer adds no spaces and no line breaks, and it names absent optional fields as null
// instead of leaving them out.
TEST(AnnounceFeed, WritesCompactRecordsInDeclaredOrder) {
    struct Case {
        std::vector<Announcement> records;
        const char* expected;
    };
    const Case cases[] = {
        {{}, "[]"},
        {{rec("a", "T")}, R"([{"id":"a","title":"T","url":null,"min_version":null,"max_version":null}])"},
        {{rec("a", "T", "https://x/y", "", "3.0.5"), rec("b", "U")},
         R"([{"id":"a","title":"T","url":"https://x/y","min_version":"","max_version":"3.0.5"},)"
         R"({"id":"b","title":"U","url":null,"min_version":null,"max_version":null}])"},
        {{rec("q\\", "say \"hi\"\nСар\b\t\f\r\x01\x1f/\x7f")},
         "[{\"id\":\"q\\\\\",\"title\":\"say \\\"hi\\\"\\nСар\\b\\t\\f\\r\\u0001\\u001f/\x7f\","
         "\"url\":null,\"min_version\":null,\"max_version\":null}]"},
    };
    for (const auto& c : cases) {
        const std::string text = Announcement::serialize(c.records);
        EXPECT_EQ(text, c.expected);
        // What is written reads back as the same records.
        auto back = announce::read_payload(text);
        ASSERT_TRUE(back) << back.error();
        if (c.records.size() != 1) {
            EXPECT_EQ(*back, c.records);
        }
    }
}

// The cases fit one reading: split at dots, hyphens and plus signs, take a piece that is not a
// number as 0, and pad the shorter list with zeros. So 3.0.5-beta becomes 3, 0, 5, 0 and equals
// 3.0.5, while 3.0.5+7 becomes 3, 0, 5, 7 and is greater.
TEST(AnnounceVersions, CompareAsNumberLists) {
    struct Case {
        std::string a, b;
        std::strong_ordering expected;
    };
    const auto eq = std::strong_ordering::equal, lt = std::strong_ordering::less, gt = std::strong_ordering::greater;
    // Twenty nines do not fit in 64 bits and count as 0, which makes that pair equal.
    // 18446744073709551615 is the largest value that fits and is still told apart from its
    // neighbour.
    const Case cases[] = {
        {"3.0.5", "3.0.5", eq},
        {"3.0", "3.0.0", eq},
        {"3..5", "3.0.5", eq},
        {"", "0.0", eq},
        {"3.0.10", "3.0.9", gt},
        {"3.0.9", "3.0.10", lt},
        {"3.0.5-beta", "3.0.5", eq},
        {"3.0.5", "3.0.5+7", lt},
        {"ver3.1", "0.1", eq},
        {" 3.0.5", "3.0.5", lt},
        {"1." + std::string(20, '9'), "1.0", eq},
        {"1.18446744073709551615", "1.18446744073709551614", gt},
        {"4", "3.99.99", gt},
        {"-.+", "", eq},
        {"3.+1", "3.0.1", eq},
        {"2.x5", "2", eq},
    };
    for (const auto& c : cases) EXPECT_EQ(announce::compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// Both bounds are inclusive and are compared with the running version, 3.0.5. A maximum of 3 means
// 3.0.0 and so excludes 3.0.5, while a maximum of 3.0.5-rc compares as equal and lets it in.
TEST(AnnounceVersions, FilterKeepsWhatAppliesInOrder) {
    struct Case {
        Announcement record;
        bool kept;
    };
    // An id made of white space alone drops its record, and Unicode spaces such as U+00A0 and
    // U+3000 count as white space too.
    const Case cases[] = {
        {rec("a", "T"), true},
        {rec("a", "T", {}, "3.0.5"), true},
        {rec("a", "T", {}, {}, "3.0.5"), true},
        {rec("a", "T", {}, "3.0.6"), false},
        {rec("a", "T", {}, {}, "3.0.4"), false},
        {rec("a", "T", {}, {}, "3"), false},
        {rec("a", "T", {}, "3"), true},
        {rec("a", "T", {}, {}, "3.0.5-rc"), true},
        {rec("a", "T", {}, {}, ""), false},
        {rec("a", "T", {}, ""), true},
        {rec("", "T"), false},
        {rec("  \t", "T"), false},
        {rec("\u00a0\u3000\u2028\u0085", "T"), false},
        {rec(" a ", "T"), true},
        {rec("\u200b", "T"), true},  // a zero-width space is not white space
    };
    for (const auto& c : cases) {
        auto kept = announce::applicable({c.record}, "3.0.5");
        EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << "id '" << c.record.id << "'";
        // EXPECT lets the case go on after a wrong size, so the emptiness check guards kept[0].
        // The comparison also shows that the id with spaces around it is not trimmed.
        if (c.kept && !kept.empty()) {
            EXPECT_EQ(kept[0], c.record);
        }
    }
    // B needs version 9 and drops out of the middle; A and C keep their order.
    auto order = announce::applicable({rec("A", "1"), rec("B", "2", {}, "9"), rec("C", "3")}, "3.0.5");
    EXPECT_EQ(order, (std::vector{rec("A", "1"), rec("C", "3")}));
}

class AnnounceStore : public testing::Test {
protected:
    kktest::TempDir dir;
    // Must stay below dir, which its initializer reads. This only forms the path; the file appears
    // when a test writes it.
    fs::path store = announce::notified_path(dir.path());
};

// Reading is all or nothing: one number among the strings gives no ids at all, not the strings
// before it. A bad or missing file raises no error and counts as empty. Order and repeated ids are
// kept.
TEST_F(AnnounceStore, ReadsOnlyAnArrayOfStrings) {
    EXPECT_TRUE(announce::notified_ids(store).empty());  // no file
    struct Case {
        const char* content;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"", {}},
        {"null", {}},
        {R"({"a":"b"})", {}},
        {R"(["a",1])", {}},
        {R"(["a",null])", {}},
        {R"(["a"] x)", {}},
        {R"(["a"]["b"])", {}},
        {"[\"\xff\"]", {}},
        {"[\n  \"a\" ,\n\t\"b\",\"a\"  ]\n", {"a", "b", "a"}},
        {"[]", {}},
    };
    for (const auto& c : cases) {
        kktest::write_file(store, c.content);
        EXPECT_EQ(announce::notified_ids(store), c.expected) << c.content;
    }
}

TEST_F(AnnounceStore, WritesCompactBytesByRename) {
    // The umask decides the mode of a new file, so it is pinned to make the 0644 below hold under
    // any caller's setting.
    const mode_t mask = ::umask(022);
    fs::path nested = dir / "not" / "yet" / announce::kNotifiedFile;
    announce::remember_notified(nested, {"a", "b"});
    EXPECT_EQ(kktest::read_file(nested), R"(["a","b"])");
    // Nine bytes are the brackets, the comma and two quoted letters, which leaves no room for a
    // final newline.
    EXPECT_EQ(kktest::read_file(nested).size(), 9u);
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(announce::notified_ids(nested), (std::vector<std::string>{"a", "b"}));

    // A rewrite replaces the file whole (a new inode), keeps a changed mode,
    // and leaves no temporary file behind.
    ::chmod(nested.c_str(), 0600);
    announce::remember_notified(nested, {"a", "b", "Сар\"\n"});
    struct stat again {};
    ASSERT_EQ(::stat(nested.c_str(), &again), 0);
    // Old and new file exist side by side until the rename, so they cannot share an inode number;
    // writing in place would have kept it.
    EXPECT_NE(again.st_ino, st.st_ino);
    EXPECT_EQ(again.st_mode & 0777, 0600u);
    EXPECT_EQ(kktest::read_file(nested), "[\"a\",\"b\",\"Сар\\\"\\n\"]");
    EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), fs::directory_iterator()), 1);

    // An empty list is written out as such; the file is not removed.
    announce::remember_notified(nested, {});
    EXPECT_EQ(kktest::read_file(nested), "[]");
    ::umask(mask);
}

TEST_F(AnnounceStore, WriteFailuresChangeNothing) {
    // The store's name taken by a folder, and a folder path running through a file.
    fs::create_directories(store / "inside");
    // A file cannot be renamed over a folder, so this write has to fail, and the folder's content
    // must survive it.
    announce::remember_notified(store, {"x"});
    EXPECT_TRUE(fs::is_directory(store / "inside"));
    kktest::write_file(dir / "file", "plain");
    announce::remember_notified(dir / "file" / announce::kNotifiedFile, {"x"});
    EXPECT_EQ(kktest::read_file(dir / "file"), "plain");
    // Two entries are the folder and the plain file; a temporary file left by a failed write would
    // make three.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST_F(AnnounceStore, UnknownDataFolderMeansTheWorkingFolder) {
    EXPECT_EQ(announce::notified_path(std::nullopt), fs::path(".") / "announce_notified.json");
    EXPECT_EQ(store, dir.path() / "announce_notified.json");
}

}  // namespace
