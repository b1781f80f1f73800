// The front-end explains the native error texts by their keys, read from
// frontend/src/model/native-texts.json. This keeps that file equal to the list
// in util/page_texts.hpp, so a text changed on this side fails here until the
// file, and with it the page's explanations, follow.
// Run with KK_WRITE_PAGE_TEXTS=1 to rewrite the file after a change of the list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "util/page_texts.hpp"

namespace {

using util::page_texts::Match;

const char* kind_name(util::Kind kind) {
    using util::Kind;
    switch (kind) {
        case Kind::Other: return "Other";
        case Kind::TokenBusy: return "TokenBusy";
        case Kind::WrongPin: return "WrongPin";
        case Kind::PinLocked: return "PinLocked";
        case Kind::NotFound: return "NotFound";
        case Kind::MechanismRefused: return "MechanismRefused";
        case Kind::Io: return "Io";
        case Kind::Parse: return "Parse";
        case Kind::Network: return "Network";
        case Kind::Timeout: return "Timeout";
        case Kind::AnswerIncomplete: return "AnswerIncomplete";
        case Kind::Revoked: return "Revoked";
        case Kind::Join: return "Join";
    }
    return "?";
}

const char* match_name(Match match) {
    switch (match) {
        case Match::Exact: return "exact";
        case Match::Prefix:
        case Match::Context: return "prefix";
        case Match::Suffix: return "suffix";
        case Match::Within: return "within";
    }
    return "?";
}

// What the page matches: the whole text, its beginning (a context with the
// separator Error::context puts after it), its end, or a part of it.
nlohmann::ordered_json exported_list() {
    auto out = nlohmann::ordered_json::array();
    for (const auto& entry : util::page_texts::kAll) {
        std::string text(entry.text);
        if (entry.match == Match::Context) text += ": ";
        out.push_back({{"key", entry.key},
                       {"text", text},
                       {"match", match_name(entry.match)},
                       {"kind", kind_name(entry.kind)}});
    }
    return out;
}

TEST(PageTexts, FrontendFileMatchesTheNativeList) {
    const std::string path = std::string(KK_SOURCE_DIR) + "/frontend/src/model/native-texts.json";
    const auto expected = exported_list();
    if (std::getenv("KK_WRITE_PAGE_TEXTS")) std::ofstream(path) << expected.dump(2) << "\n";
    std::ifstream in(path);
    ASSERT_TRUE(in) << "missing " << path;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(nlohmann::ordered_json::parse(text.str()), expected)
        << path << " is stale: rerun this test with KK_WRITE_PAGE_TEXTS=1, then explain any new key in "
        << "frontend/src/model/texts.ts";
}

// A key names one text for good, and a text has one explanation.
TEST(PageTexts, KeysAndTextsAreEachListedOnce) {
    std::set<std::string_view> keys, texts;
    for (const auto& entry : util::page_texts::kAll) {
        EXPECT_TRUE(keys.insert(entry.key).second) << entry.key;
        EXPECT_TRUE(texts.insert(entry.text).second) << entry.text;
        EXPECT_FALSE(entry.text.empty()) << entry.key;
    }
}

}  // namespace
