/*
 * Runs the dictionary scanner and the reference parser over small PDF objects written out as text.
 * The scanner's three answers are kept apart: Done with the entries, NeedsMore for an object cut
 * short, and Unsupported for syntax it leaves alone. The readable objects stand in one table,
 * which serves both the full read and the cuts.
 */
#include "signing/pdf/dictionary_scan.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace signing::pdf;

namespace {

struct Readable {
    const char* name;
    std::string object;  // object 4 0, followed by a line break
    // Keys and values exactly as written and in document order, since the comparison below depends
    // on the order.
    std::vector<std::pair<std::string, std::string>> entries;
};

// In the compact case the string of /X holds an escaped parenthesis, a nested pair and a >> that
// must not end the dictionary. The last case has numbers that could begin a reference but lack the
// R.
const std::vector<Readable> kReadable = {
    {"spaced",
     "4 0 obj\n<< /Type /Page /Parent 2 0 R /Annots [5 0 R 6 0 R] /Rotate 90 >>\nendobj\n",
     {{"/Type", "/Page"}, {"/Parent", "2 0 R"}, {"/Annots", "[5 0 R 6 0 R]"}, {"/Rotate", "90"}}},
    {"compact",
     "4 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612.5 -.5]/X(a\\)b(c)>>)/H<41 4a>/N null/B true/D<</A 1>>>>endobj\n",
     {{"/Type", "/Page"},
      {"/Parent", "2 0 R"},
      {"/MediaBox", "[0 0 612.5 -.5]"},
      {"/X", "(a\\)b(c)>>)"},
      {"/H", "<41 4a>"},
      {"/N", "null"},
      {"/B", "true"},
      {"/D", "<</A 1>>"}}},
    {"integers that are not references",
     "4 0 obj\r\n<< /A 1 /B [2 0] /C [1 2 3 R] /E 7 >> endobj ",
     {{"/A", "1"}, {"/B", "[2 0]"}, {"/C", "[1 2 3 R]"}, {"/E", "7"}}},
};

}  // namespace

// Every value as written, and every cut of the object short of the byte after
// "endobj" asks for more bytes rather than answering from what it has.
TEST(PdfDictionaryScan, ReadsPlainDictionariesAndAsksForMoreWhenCut) {
    // One result serves all cases, so entries left over from an earlier scan would fail the
    // comparison.
    ScannedDictionary out;
    for (const auto& c : kReadable) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(scan_dictionary_object(c.object, 4, 0, out), ScanOutcome::Done);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& e : out.entries) got.emplace_back(e.key, e.value);
        EXPECT_EQ(got, c.entries);
        EXPECT_TRUE(out.text.starts_with("<<") && out.text.ends_with(">>")) << out.text;
        for (const auto& e : out.entries) {
            // Both positions count from the start of out.text: in <</A 1>> the key /A is at 2 and
            // its value ends at 6, one past the 1.
            EXPECT_EQ(out.text.substr(e.key_at, e.key.size()), e.key);
            EXPECT_TRUE(out.text.substr(0, e.value_end).ends_with(e.value));
        }
        // Cuts run from the empty text to one that ends in "endob".
        for (std::size_t cut = 0; cut + 1 < c.object.size(); ++cut)
            EXPECT_EQ(scan_dictionary_object(std::string_view(c.object).substr(0, cut), 4, 0, out),
                      ScanOutcome::NeedsMore)
                << cut;
    }
}

// What the scanner does not read is left to qpdf, never guessed at.
TEST(PdfDictionaryScan, LeavesEverythingElseToQpdf) {
    const std::pair<const char*, std::string> cases[] = {
        {"another object", "5 0 obj << /Type /Page >> endobj\n"},
        {"another generation", "4 1 obj << /Type /Page >> endobj\n"},
        {"a stream", "4 0 obj << /Length 0 >> stream\n\nendstream endobj\n"},
        {"a comment", "4 0 obj << /Type /Page % >>\n >> endobj\n"},
        {"a key given twice", "4 0 obj << /Type /Page /Type /Pages >> endobj\n"},
        {"an escaped name", "4 0 obj << /Ty#70e /Page >> endobj\n"},
        {"not a dictionary", "4 0 obj [1 2] endobj\n"},
        {"a key that is not a name", "4 0 obj << (Type) /Page >> endobj\n"},
        {"braces", "4 0 obj << /A {1} >> endobj\n"},
        {"an unknown keyword", "4 0 obj << /A nil >> endobj\n"},
        {"a bad hex string", "4 0 obj << /A <4x> >> endobj\n"},
        {"a number glued to a word", "4 0 obj << /A 12abc >> endobj\n"},
        {"no endobj", "4 0 obj << /A 1 >> 5 0 obj\n"},
        {"nesting too deep", "4 0 obj << /A " + std::string(40, '[') + std::string(40, ']') + " >> endobj\n"},
    };
    // Unsupported has to be told from NeedsMore here, since further bytes would not make any of
    // these readable.
    ScannedDictionary out;
    for (const auto& [name, object] : cases)
        EXPECT_EQ(scan_dictionary_object(object, 4, 0, out), ScanOutcome::Unsupported) << name;
}

TEST(PdfDictionaryScan, ReferencesAreTwoNumbersAndR) {
    // Any white space may part the numbers, the object number starts at 1 and the generation at 0,
    // and nothing may follow the R.
    EXPECT_EQ(parse_reference("2 0 R"), (std::pair{2, 0}));
    EXPECT_EQ(parse_reference("12\n3 R"), (std::pair{12, 3}));
    for (const char* text : {"", "2 0", "2 R", "[2 0 R]", "0 0 R", "-2 0 R", "2 -1 R", "2 0 Rx", "2x 0 R", "2 0 R 3"})
        EXPECT_EQ(parse_reference(text), std::nullopt) << text;
}
