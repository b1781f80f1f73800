// The font list from fixtures made with fontTools: which faces qualify, how
// names are chosen and sorted, where the scan goes, and hostile collections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "commands/font_file.hpp"
#include "commands/fonts.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kktest::TempDir;
using Strings = std::vector<std::string>;

// Builds small font files and checks which of them the scan lists, under what names, and how the
// reader handles cut or altered files. Tests describe fonts as these records; make_fonts writes
// them as JSON for one Python run, and the commands then read the results from a temporary folder.
// An absent typographic name is sent as null, while a character map is sent only when one is
// given. Collections refer to fonts by their path in the same folder, so their members have to be
// built first.
struct Font {
    std::string path, family;
    std::optional<std::string> typographic = std::nullopt;
    bool mongolian = true;
    nlohmann::json cmap = nullptr;  // a costly character map in place of the built one
};

// Builds fonts (and collections of earlier ones) with one fontTools run.
void make_fonts(const TempDir& dir, const std::vector<Font>& fonts,
                const std::vector<std::pair<std::string, Strings>>& collections = {}) {
    // The list is worked out in order: single fonts go in before the collections that take them as
    // members.
    nlohmann::json spec = nlohmann::json::array();
    for (const auto& f : fonts) {
        fs::create_directories((dir / f.path).parent_path());
        spec.push_back({{"out", (dir / f.path).string()},
                        {"family", f.family},
                        {"typographic", f.typographic ? nlohmann::json(*f.typographic) : nullptr},
                        {"mongolian", f.mongolian}});
        if (!f.cmap.is_null()) spec.back()["cmap"] = f.cmap;
    }
    for (const auto& [out, members] : collections) {
        Strings paths;
        for (const auto& m : members) paths.push_back((dir / m).string());
        spec.push_back({{"out", (dir / out).string()}, {"collection", paths}});
    }
    kktest::write_file(dir / "spec.json", spec.dump());
    kktest::run_ok({"/usr/bin/python3", KK_MAKE_FONTS, (dir / "spec.json").string()});
}

// Each font carries one rule. A typographic name wins over the family name unless it is blank, and
// names are trimmed, U+3000 included. The extension may be in capitals but must end the file name
// and follow a stem, so ".ttf" and "copy.ttf.bak" are left out. Four folders below the root are
// searched, a fifth is not.
TEST(FontList, ListsMongolianFamiliesByTheirNames) {
    TempDir dir;
    make_fonts(dir,
               {
                   {"a/mn.ttf", "Mongol Sans"},
                   {"a/ru.ttf", "Russian Only", std::nullopt, false},
                   {"a/typo.TTF", "Typo Regular", "Typo Family"},
                   {"a/blank.ttf", "  Spaced Name \u3000", "   "},
                   {"a/1/2/3/4/deep4.ttf", "Depth Four"},
                   {"a/1/2/3/4/5/deep5.ttf", "Depth Five"},
                   {"a/.ttf", "Dot Only"},
                   {"a/copy.ttf.bak", "Backup Copy"},
                   {"a/zeta.otf", "Zeta"},
                   {"a/alpha.ttf", "alpha"},
                   {"b/alpha-again.ttf", "alpha"},
                   {"parts/one.ttf", "Coll One"},
                   {"parts/two.ttf", "Coll Two"},
                   {"parts/three.ttf", "Coll Latin", std::nullopt, false},
               },
               {{"b/set.ttc", {"parts/one.ttf", "parts/three.ttf", "parts/two.ttf"}}});
    ASSERT_EQ(::mkfifo((dir / "a/pipe.ttf").c_str(), 0600), 0);  // skipped, never waited on
    fs::create_directory_symlink(dir / "a", dir / "a/1/loop");     // bounded by the depth limit

    // Names are sorted by byte value, so "Zeta" (Z is 0x5A) precedes "alpha" (a is 0x61). "alpha"
    // occurs in both folders and is listed once.
    Strings expected = {"Coll One", "Coll Two", "Depth Four", "Mongol Sans", "Spaced Name", "Typo Family", "Zeta",
                        "alpha"};
    // The parts folder is not passed, so "Coll One" and "Coll Two" can come only from the
    // collection, whose middle face is skipped without ending the walk. A missing folder adds
    // nothing.
    EXPECT_EQ(commands::init_font_families({dir / "a", dir / "b", dir / "missing"}), expected);
}

TEST(FontList, HostileCollectionsStopAtTheFileEnd) {
    TempDir dir;
    make_fonts(dir, {{"one.ttf", "Coll One"}, {"two.ttf", "Coll Two"}}, {{"set.ttc", {"one.ttf", "two.ttf"}}});
    util::Bytes whole = kktest::read_bytes(dir / "set.ttc");
    ASSERT_EQ(whole[0], 't');

    // The true count is 2. The two large ones overflow 32 bits when multiplied by the 4 bytes of
    // an offset: 0x7FFFFFFF * 4 leaves 0xFFFFFFFC.
    for (std::uint32_t count : {0u, 2u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        // The header ends at byte 12, so cuts at 12, 16 and 20 leave room for no, one and two
        // offsets.
        for (std::size_t cut : {std::size_t(12), std::size_t(16), std::size_t(20), std::size_t(64),
                                whole.size() / 2, whole.size() - 1, whole.size()}) {
            util::Bytes bytes(whole.begin(), whole.begin() + cut);
            // Overwrites the big-endian face count in bytes 8 to 11, which even the shortest cut
            // contains. A count of 2 becomes 00 00 00 02.
            for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(count >> (24 - 8 * i));
            fs::path file = dir / ("hostile-" + std::to_string(count) + "-" + std::to_string(cut) + ".ttc");
            kktest::write_file(file, std::string(bytes.begin(), bytes.end()));

            auto font = commands::FontFile::open(file);
            ASSERT_TRUE(font);
            auto offsets = commands::face_offsets(*font);
            // However large the count claims to be, no more offsets come back than fit after the
            // header: at a cut of 20 that is (20 - 12) / 4 = 2.
            EXPECT_LE(offsets.size(), (cut - 12) / 4) << file;
            for (auto at : offsets) EXPECT_LT(at, cut) << file;
            if (count == 0) {
                EXPECT_TRUE(offsets.empty());
            }
            for (auto at : offsets) (void)commands::mongolian_family(*font, at);  // no crash, no read past the end
        }
    }
    // The untouched collection gives both faces.
    std::set<std::string> families;
    // The single fonts and the altered copies lie in this folder too; the set folds their repeated
    // names, and no further name may appear.
    commands::scan_font_dir(dir.path(), families, 0);
    EXPECT_EQ(families, (std::set<std::string>{"Coll One", "Coll Two"}));
}

// Character maps whose records name one large subtable over and over, or
// many subtables overlapping in one array: each subtable is looked up once,
// and a map that would take more than its own size to walk maps nothing.
TEST(FontList, CharacterMapsAreReadInWorkBoundedByTheirSize) {
    // Walking the large subtable again for every record would take 65535 * 40000, about 2.6
    // billion, group visits, so a lost bound shows up as a test that hardly ends.
    TempDir dir;
    make_fonts(dir, {
                        {"shared.ttf", "One Large Subtable", std::nullopt, true,
                         {{"records", 65535}, {"groups", 40000}, {"layout", "shared"}}},
                        {"overlapping.ttf", "Overlapping Subtables", std::nullopt, true,
                         {{"records", 65535}, {"groups", 40000}, {"layout", "overlapping"}}},
                    });
    // An ASSERT cannot be used in a lambda that returns a value, hence the EXPECT followed by a
    // check before the dereference.
    auto family = [&](const char* name) {
        auto font = commands::FontFile::open(dir / name);
        EXPECT_TRUE(font) << name;
        return font ? commands::mongolian_family(*font, 0) : std::nullopt;
    };
    // Guards the fixture: a small file would mean the costly map was never built and the checks
    // below prove little.
    EXPECT_GT(fs::file_size(dir / "shared.ttf"), 1'000'000u);
    EXPECT_EQ(family("shared.ttf"), "One Large Subtable");  // its last record maps the letters
    EXPECT_EQ(family("overlapping.ttf"), std::nullopt);
}

TEST(FontList, TruncatedFontsAreSkipped) {
    TempDir dir;
    make_fonts(dir, {{"whole.ttf", "Whole"}});
    std::string whole = kktest::read_file(dir / "whole.ttf");
    fs::create_directory(dir / "cut");
    // Starts with an empty file and stops short of the full length, so no whole font is ever
    // written to the folder.
    for (std::size_t cut = 0; cut < whole.size(); cut += 7)
        kktest::write_file(dir / "cut" / ("f" + std::to_string(cut) + ".ttf"), whole.substr(0, cut));
    EXPECT_EQ(commands::init_font_families({dir / "cut"}), Strings{});
}

TEST(FontList, FoldersComeFromFontconfig) {
    TempDir dir;
    make_fonts(dir, {{"fonts/mn.ttf", "Configured Mongol"}, {"fonts/ru.ttf", "Configured Latin", std::nullopt, false}});
    // The configuration names one font folder and its own cache, which keeps the machine's fonts
    // out of the result. It has to be in place before fontconfig first loads its settings in this
    // process.
    kktest::write_file(dir / "fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + (dir / "fonts").string() +
                                               "</dir><cachedir>" + (dir / "cache").string() +
                                               "</cachedir></fontconfig>\n");
    ::setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);

    EXPECT_EQ(commands::font_folders(), std::vector<fs::path>{dir / "fonts"});
    EXPECT_EQ(commands::get_fonts_blocking().value(), nlohmann::json::array({"Configured Mongol"}));
    // Built once: a font added later shows only after a restart.
    make_fonts(dir, {{"fonts/late.ttf", "Late Mongol"}});
    // The new font is on disk and qualifies, so an unchanged answer shows that the first list was
    // kept.
    EXPECT_EQ(commands::get_fonts_blocking().value(), nlohmann::json::array({"Configured Mongol"}));
}

}  // namespace
