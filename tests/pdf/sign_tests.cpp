/*
 * Signs small generated PDFs and examines the results twice: as raw bytes, where offsets and
 * untouched source content matter, and as parsed objects, where fields, widgets and appearances
 * matter. Most tests write a source into a temporary folder, sign it through sign_ok or
 * sign_pdf_with, then reopen the output. The remaining tests drive the parts below directly: the
 * update writer, the chunked copy with its hash, the page selection and the output naming. Signing
 * is expected to append an update to the source, so new objects are looked for after the source's
 * own bytes.
 */
#include "signing/pdf/sign_pdf.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <qpdf/FileInputSource.hh>
#include <qpdf/QPDF.hh>

#include "pdf_fixtures.hpp"
#include "runtime/runtime.hpp"
#include "signing/digest.hpp"
#include "signing/pdf/form.hpp"
#include "signing/pdf/signed_output.hpp"
#include "signing/pdf/update.hpp"

using namespace signing::pdf;
using kktest::run_ok;

namespace {

// Holds one signed file in both views: `bytes` for offsets and literal text, `pdf` for objects.
// The QPDF lives on the heap so that its address stays the same when an Output is returned or
// moved; object handles taken from it depend on it and must not outlive it.
struct Output {
    std::string bytes;
    std::unique_ptr<QPDF> pdf = std::make_unique<QPDF>();
};

// qpdf loads objects on demand, so the file at `path` must keep its content for as long as the
// Output is in use.
Output open_output(const fs::path& path) {
    Output o;
    o.bytes = kktest::read_file(path);
    o.pdf->processFile(path.c_str());
    return o;
}

// The widget of the newest signature: the last entry of the form's /Fields.
QPDFObjectHandle newest_widget(QPDF& pdf) {
    // Relies on signing to append its field to /Fields. The form must have at least one field, as
    // an empty array would give index -1.
    QPDFObjectHandle fields = pdf.getRoot().getKey("/AcroForm").getKey("/Fields");
    return fields.getArrayItem(fields.getArrayNItems() - 1);
}

// Compares object and generation numbers, because two handles to the same object are separate
// values. A page without an /Annots array lists nothing.
bool lists(QPDFObjectHandle page, QPDFObjectHandle widget) {
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) return false;
    for (auto a : annots.aitems())
        if (a.getObjGen() == widget.getObjGen()) return true;
    return false;
}

// Every entry of the last cross-reference table, ten offset digits and five
// of the generation, names where "N G obj" begins.
void expect_table_entries_at_their_objects(const std::string& bytes) {
    // The leading newline keeps this from matching the end of "startxref", and searching from the
    // back finds the newest update's table instead of the source's.
    const std::size_t at = bytes.rfind("\nxref\n");
    ASSERT_NE(at, std::string::npos);
    // Skips the six characters of the match, so the stream starts at the first subsection header
    // and stops before the trailer.
    std::istringstream table(bytes.substr(at + 6, bytes.find("trailer", at) - at - 6));
    long long first = 0, count = 0, entries = 0;
    // Each subsection opens with its first object number and a count. A header "10 2" means that
    // entries for objects 10 and 11 follow; the loop ends when no further header can be read.
    while (table >> first >> count) {
        for (long long n = first; n < first + count; ++n, ++entries) {
            std::string offset, generation, kind;
            table >> offset >> generation >> kind;
            ASSERT_EQ(offset.size(), 10u) << n;
            ASSERT_EQ(generation.size(), 5u) << n;
            EXPECT_EQ(kind, "n") << n;
            // Going through stoi drops the leading zeros, so generation "00000" of object 12
            // becomes the text "12 0 obj".
            const std::string object = std::to_string(n) + " " + std::to_string(std::stoi(generation)) + " obj";
            EXPECT_EQ(bytes.compare(std::stoull(offset), object.size(), object), 0) << n;
        }
    }
    // Without this, an empty table would pass with nothing checked.
    EXPECT_GT(entries, 0);
}

// Gives bare names in sorted order, since directory iteration has no fixed order. Tests compare
// this list to prove that no temporary file is left behind.
std::vector<fs::path> folder(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Runs the same signing over a table file, one with object streams, a linearized one, one already
// signed and one with a form. The update has to continue the source's kind of cross-reference
// section, and signatures already present must stay valid.
TEST(SignPdf, EverySourceKindGivesAValidWholeDocumentSignature) {
    kktest::TempDir dir;
    const fs::path plain = dir / "plain.pdf";
    kktest::write_file(plain, pdftest::document(3));
    run_ok({"qpdf", plain.string(), "--object-streams=generate", (dir / "objstm.pdf").string()});
    run_ok({"qpdf", plain.string(), "--linearize", (dir / "linear.pdf").string()});
    pdftest::sign_ok(plain, dir / "signed-once.pdf");
    // Signature1 and Signature3 are taken, the first only recognisable once its UTF-16 text is
    // decoded. The new field must be called Signature2; numbering by field count would give 2 + 1
    // = 3 and clash.
    kktest::write_file(dir / "form.pdf",
                       pdftest::document(1, "/Annots [4 0 R 5 0 R] ", "/AcroForm << /Fields [4 0 R 5 0 R] >> ",
                                         // "Signature1" as a UTF-16 text string.
                                         {"<< /Type /Annot /Subtype /Widget /FT /Tx "
                                          "/T <FEFF005300690067006E00610074007500720065 0031> "
                                          "/Rect [0 0 10 10] /P 3 0 R >>",
                                          "<< /FT /Tx /T (Signature3) /Kids [] >>"}));
    struct Case {
        const char* source;
        int signatures;
        const char* field;
        XrefKind kind;
    };
    const Case cases[] = {
        {"plain.pdf", 1, "Signature1", XrefKind::Table},
        {"objstm.pdf", 1, "Signature1", XrefKind::Stream},
        {"linear.pdf", 1, "Signature1", XrefKind::Table},
        {"signed-once.pdf", 2, "Signature2", XrefKind::Table},
        {"form.pdf", 1, "Signature2", XrefKind::Table},
    };
    const util::Bytes stamp = pdftest::png(40, 30, 200, 0, 0, 128);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const fs::path out = dir / (std::string("out-") + c.source);
        // The separate output name keeps the source on disk, as it is read again below for the
        // prefix comparison.
        pdftest::sign_ok(dir / c.source, out, stamp, Placement{0.1, 0.1, 0.3, 0.2, "1"});
        auto check = pdftest::qpdf_check(out);
        EXPECT_EQ(check.exit_code, 0) << check.output;
        auto report = pdftest::pdfsig(out);
        EXPECT_EQ(report.signatures, c.signatures) << report.text;
        EXPECT_EQ(report.valid, c.signatures) << report.text;
        EXPECT_EQ(report.trusted, c.signatures) << report.text;
        EXPECT_TRUE(report.last_covers_all) << report.text;

        Output o = open_output(out);
        const std::string source = kktest::read_file(dir / c.source);
        // The output must begin with the whole source, byte for byte. An earlier signature covers
        // those bytes, so changing any of them would invalidate it.
        EXPECT_EQ(o.bytes.compare(0, source.size(), source), 0) << "source bytes changed";
        EXPECT_EQ(newest_widget(*o.pdf).getKey("/T").getUTF8Value(), c.field);
        const std::size_t tail = o.bytes.rfind("startxref");
        const std::size_t xref_stream = o.bytes.rfind("/Type /XRef", tail);
        const bool stream = xref_stream != std::string::npos && xref_stream > o.bytes.rfind("%PDF-1.4", tail);
        EXPECT_EQ(stream, c.kind == XrefKind::Stream);
        if (!stream) expect_table_entries_at_their_objects(o.bytes);
        // The marker is the very end of the file, without even a newline after it.
        EXPECT_TRUE(o.bytes.ends_with("%%EOF"));
    }
}

// The signature is one field that is its own widget, listed by one page; a
// stamp on further pages is a plain stamp annotation on each of them showing
// the widget's appearance.
TEST(SignPdf, WidgetStampAnnotationsFormAndSigFlags) {
    kktest::TempDir dir;
    const util::Bytes stamp = pdftest::png(20, 20, 0, 0, 255);
    // Objects after the 3 pages start at number 6.
    struct Case {
        const char* what;
        std::string catalog_extra;
        std::vector<std::string> extra;
        std::optional<util::Bytes> stamp;
        std::string page;
        int widget_page;              // 1-based page that lists the widget (its /P)
        std::vector<int> stamp_pages; // 1-based pages with a stamp annotation
        bool form_by_reference;
        // Expected /SigFlags after signing: bits 1 and 2 are added to whatever integer was there.
        // So 1 becomes 3 and 4 becomes 7, while a value that is no integer, such as (x), counts as
        // 0 and gives 3.
        long long sig_flags;
    };
    // The widget goes to the first selected page and the stamp annotations to the rest. With no
    // picture, or with bytes that cannot be decoded as one, signing still succeeds but adds no
    // stamp annotation, even when the placement says "all".
    const Case cases[] = {
        {"no form, no stamp", "", {}, std::nullopt, "all", 1, {}, false, 3},
        {"stamp on page 2", "", {}, stamp, "2", 2, {}, false, 3},
        {"stamp on every page", "", {}, stamp, "all", 1, {2, 3}, false, 3},
        {"stamp on the last page", "", {}, stamp, "last", 3, {}, false, 3},
        {"undecodable stamp", "", {}, util::Bytes{1, 2, 3}, "all", 1, {}, false, 3},
        {"form by reference", "/AcroForm 6 0 R ", {"<< /Fields 7 0 R /SigFlags 1 >>", "[]"}, stamp, "all", 1,
         {2, 3}, true, 3},
        {"direct form, odd flags", "/AcroForm << /Fields [] /SigFlags (x) /DA (/Helv 0 Tf) >> ", {},
         std::nullopt, "all", 1, {}, false, 3},
        {"direct form, flags kept", "/AcroForm << /SigFlags 4 >> ", {}, std::nullopt, "all", 1, {}, false, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path in = dir / "in.pdf", out = dir / "out.pdf";
        kktest::write_file(in, pdftest::document(3, "", c.catalog_extra, c.extra));
        pdftest::sign_ok(in, out, c.stamp, Placement{0.1, 0.1, 0.3, 0.2, c.page});
        const auto report = pdftest::pdfsig(out);
        EXPECT_EQ(report.signatures, 1) << report.text;
        EXPECT_EQ(report.valid, 1) << report.text;
        Output o = open_output(out);
        QPDFObjectHandle form = o.pdf->getRoot().getKey("/AcroForm");
        // A form that the catalog refers to stays a separate object, and one written inside the
        // catalog stays there. A form created by signing is direct as well.
        EXPECT_EQ(form.isIndirect(), c.form_by_reference);
        EXPECT_EQ(form.getKey("/SigFlags").getIntValue(), c.sig_flags);
        EXPECT_EQ(form.getKey("/Fields").getArrayNItems(), 1);
        QPDFObjectHandle widget = newest_widget(*o.pdf);
        EXPECT_FALSE(widget.hasKey("/Kids"));
        EXPECT_EQ(widget.getKey("/Subtype").getName(), "/Widget");
        // 132 is 128 + 4, the annotation flags Locked and Print.
        EXPECT_EQ(widget.getKey("/F").getIntValue(), 132);
        std::vector<QPDFObjectHandle> pages = o.pdf->getAllPages();
        EXPECT_EQ(widget.getKey("/P").getObjGen(), pages[static_cast<std::size_t>(c.widget_page - 1)].getObjGen());
        // The undecodable stamp in the table is three bytes long and real pictures are longer, so
        // the size tells whether an appearance is expected.
        const bool drawn = c.stamp && c.stamp->size() > 3;
        EXPECT_EQ(widget.hasKey("/AP"), drawn);
        if (!drawn) {
            // A signature without a picture still needs a widget; its empty rectangle makes it
            // invisible.
            EXPECT_EQ(widget.getKey("/Rect").unparse(), "[ 0 0 0 0 ]");
        }
        for (std::size_t i = 0; i < pages.size(); ++i) {
            SCOPED_TRACE("page " + std::to_string(i + 1));
            const int number = static_cast<int>(i) + 1;
            const bool stamped = std::count(c.stamp_pages.begin(), c.stamp_pages.end(), number) > 0;
            QPDFObjectHandle annots = pages[i].getKey("/Annots");
            const std::vector<QPDFObjectHandle> listed =
                annots.isArray() ? annots.getArrayAsVector() : std::vector<QPDFObjectHandle>{};
            // The two conditions add up as 0 or 1 each. With "all", page 1 expects 1 + 0 entries
            // and page 2 expects 0 + 1.
            const std::size_t expected = (number == c.widget_page) + stamped;
            ASSERT_EQ(listed.size(), expected);
            EXPECT_EQ(lists(pages[i], widget), number == c.widget_page);
            if (!stamped) continue;
            // The same picture in the same place as the widget's, never a field.
            QPDFObjectHandle annot = listed.back();
            EXPECT_EQ(annot.getKey("/Subtype").getName(), "/Stamp");
            EXPECT_FALSE(annot.hasKey("/FT"));
            EXPECT_FALSE(annot.hasKey("/T"));
            // 196 is 128 + 64 + 4: Locked, ReadOnly and Print.
            EXPECT_EQ(annot.getKey("/F").getIntValue(), 196);
            EXPECT_EQ(annot.getKey("/P").getObjGen(), pages[i].getObjGen());
            EXPECT_EQ(annot.getKey("/Rect").unparse(), widget.getKey("/Rect").unparse());
            // Equal object numbers mean that the appearance is stored once and shared by
            // reference, so more stamped pages do not add more copies of the picture.
            EXPECT_EQ(annot.getKey("/AP").getKey("/N").getObjGen(), widget.getKey("/AP").getKey("/N").getObjGen());
        }
        QPDFObjectHandle sig = widget.getKey("/V");
        EXPECT_EQ(sig.getKey("/SubFilter").getName(), "/ETSI.CAdES.detached");
        EXPECT_EQ(sig.getKey("/Filter").getName(), "/Adobe.PPKLite");
    }
}

// Placement fractions refer to the page as the reader sees it, after /Rotate, with the origin at
// the top left. The test therefore measures pixels in a rendering instead of reading /Rect, which
// is in unrotated page space.
TEST(SignPdf, StampLandsWhereThePlacementSaysOnRotatedPages) {
    kktest::TempDir dir;
    const util::Bytes red = pdftest::png(50, 50, 255, 0, 0);
    const Placement placement{0.2, 0.1, 0.3, 0.25, "2"};
    for (int rotate : {0, 90, 180, 270}) {
        SCOPED_TRACE(rotate);
        const fs::path in = dir / "in.pdf", out = dir / "out.pdf";
        kktest::write_file(in, pdftest::document(3, "/Rotate " + std::to_string(rotate) + " "));
        pdftest::sign_ok(in, out, red, placement);
        pdftest::Raster page = pdftest::render_page(out, 2);
        const bool sideways = rotate % 180 != 0;
        // A quarter turn swaps the sides of the 612 x 792 page, so the fractions apply to 792 x
        // 612.
        const double vw = sideways ? 792 : 612, vh = sideways ? 612 : 792;
        ASSERT_EQ(page.width, static_cast<int>(vw));
        // Square picture in a box 0.3 vw x 0.25 vh, centred vertically.
        const double bw = 0.3 * vw, bh = 0.25 * vh, side = std::min(bw, bh);
        // Spare height is split evenly, but spare width stays on the right: the picture keeps to
        // the left edge of its box. Upright this gives left 122.4 and top 79.2 + 7.2 = 86.4.
        const double left = 0.2 * vw, top = 0.1 * vh + (bh - side) / 2;
        auto is_red = [&](double x, double y) {
            const std::uint8_t* p = page.at(static_cast<int>(x), static_cast<int>(y));
            return p[0] > 200 && p[1] < 60 && p[2] < 60;
        };
        // Samples a grid of nine points, with the outer ones 5% inside the edges so that smoothing
        // at the border cannot disturb them.
        for (double fx : {0.05, 0.5, 0.95})
            for (double fy : {0.05, 0.5, 0.95})
                EXPECT_TRUE(is_red(left + fx * side, top + fy * side)) << fx << "," << fy;
        // Three pixels beyond each side must be free of red. Together with the grid this pins both
        // the position and the size of the picture.
        EXPECT_FALSE(is_red(left - 3, top + side / 2));
        EXPECT_FALSE(is_red(left + side + 3, top + side / 2));
        EXPECT_FALSE(is_red(left + side / 2, top - 3));
        EXPECT_FALSE(is_red(left + side / 2, top + side + 3));
        // The other pages do not show it.
        pdftest::Raster first = pdftest::render_page(out, 1);
        // An unstamped page has only its light grey frame, so no channel falls below 100. Red
        // would show at once, as its green and blue are 0.
        EXPECT_FALSE(std::any_of(first.rgb.begin(), first.rgb.end(), [](std::uint8_t v) { return v < 100; }));
    }
}

TEST(SignPdf, ContentsHolds16384BytesAndNoMore) {
    kktest::TempDir dir;
    const fs::path in = dir / "in.pdf";
    kktest::write_file(in, pdftest::document(1));
    // Stands in for the real signer: it ignores the digest and returns `n` equal bytes, because
    // only the length matters here.
    auto cms_of = [](std::size_t n) {
        return [n](const Digest&) -> util::Result<util::Bytes> { return util::Bytes(n, 0xAB); };
    };
    auto fits = sign_pdf_with({in, {}, {}, dir / "fits.pdf"}, cms_of(16384));
    ASSERT_TRUE(fits) << fits.error();
    const std::string bytes = kktest::read_file(dir / "fits.pdf");
    // The fill of 'a' characters is replaced completely; what counts is "ab" repeated 16384 times.
    // A CMS of exactly the reserved size takes all 32768 hex digits, leaving no padding before the
    // closing bracket.
    const std::string expected = "/Contents <" + std::string(32768, 'a').replace(0, 32768, [] {
        std::string s;
        for (int i = 0; i < 16384; ++i) s += "ab";
        return s;
    }()) + ">";
    EXPECT_NE(bytes.find(expected), std::string::npos);

    // A failure leaves an existing destination as it was and no temporary file.
    kktest::write_file(dir / "long.pdf", "previous");
    auto too_long = sign_pdf_with({in, {}, {}, dir / "long.pdf"}, cms_of(16385));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "CMS 16385 bytes > reserved 16384");
    EXPECT_EQ(kktest::read_file(dir / "long.pdf"), "previous");
    // The names left are the input, the successful output and the file that was there before; a
    // leftover temporary file would add a fourth.
    EXPECT_EQ(folder(dir.path()), (std::vector<fs::path>{"fits.pdf", "in.pdf", "long.pdf"}));
}

TEST(SignPdf, RefusesEncryptedBrokenAndMissingFilesWritingNothing) {
    kktest::TempDir dir;
    const fs::path plain = dir / "plain.pdf";
    const std::string doc = pdftest::document(1);
    kktest::write_file(plain, doc);
    // With an empty user password this file opens without asking for one, yet it must be refused
    // just like the locked one.
    run_ok({"qpdf", "--encrypt", "", "owner", "256", "--", plain.string(), (dir / "open.pdf").string()});
    run_ok({"qpdf", "--encrypt", "user", "owner", "256", "--", plain.string(), (dir / "locked.pdf").string()});
    // A cross-reference table pointing at the wrong offsets.
    std::string broken = doc;
    // The match is nine characters long, so the replacement starts at the ten offset digits of the
    // entry after the free one, object 1. That entry now points at byte 100.
    broken.replace(broken.find("65535 f \n") + 9, 10, "0000000100");
    kktest::write_file(dir / "broken.pdf", broken);
    kktest::write_file(dir / "noxref.pdf", doc.substr(0, doc.find("xref")));
    // Only the start of each message is given, as the rest may carry details from qpdf or the
    // system. By default qpdf tries to rebuild a damaged cross-reference table; the signer has to
    // report an error instead.
    const std::pair<const char*, std::string> cases[] = {
        {"open.pdf", std::string(kEncryptedRefusal)},
        {"locked.pdf", std::string(kEncryptedRefusal)},
        {"broken.pdf", "parse pdf: "},
        {"noxref.pdf", "parse pdf: "},
        {"missing.pdf", "read pdf: "},
    };
    const auto before = folder(dir.path());
    for (const auto& [name, text] : cases) {
        // No output path is passed, so the choice is left to the signer. Comparing the whole
        // folder afterwards catches a file written under whatever name.
        auto r = sign_pdf_with({dir / name, {}, {}, std::nullopt}, pdftest::user_cms());
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().substr(0, text.size()), text) << name << ": " << r.error();
    }
    EXPECT_EQ(folder(dir.path()), before);
}

TEST(SignPdf, ByteRangeOverflowsOnFilesOfTenTerabytes) {
    kktest::TempDir dir;
    // Valid documents whose last cross-reference section sits after a 10 TB
    // hole of zero bytes (white space to a PDF reader); the files are sparse.
    // Offsets of 14 digits make the byte range text longer than its 36
    // characters, which is found before anything is copied. A table cannot
    // even be continued (its entries hold ten digits), which is found first.
    const std::string doc = pdftest::document(1);
    const std::size_t xref = doc.find("xref");
    const std::uint64_t hole = 10'000'000'000'000ULL;
    // The section moves by the size of the hole, so startxref must name the shifted position. The
    // objects themselves stay in front of the hole and keep their small offsets.
    const std::string startxref = "startxref\n" + std::to_string(hole + xref) + "\n%%EOF\n";

    std::string table = doc.substr(xref);
    table.replace(table.find("startxref"), std::string::npos, startxref);
    // Objects 1 to 4 of the document, listed by a cross-reference stream.
    std::string rows({0, 0, 0, 0, 0, '\xFF', '\xFF'});
    // Each row has seven bytes, matching /W [1 4 2]: the type, a four-byte offset with its high
    // byte first, and a two-byte generation. Together with the row for object 0 that makes 5 x 7 =
    // 35 bytes.
    for (int n = 1; n <= 4; ++n) {
        const std::uint32_t at = static_cast<std::uint32_t>(doc.find(std::to_string(n) + " 0 obj\n"));
        rows += {1, static_cast<char>(at >> 24), static_cast<char>(at >> 16), static_cast<char>(at >> 8),
                 static_cast<char>(at), 0, 0};
    }
    // The stream is object 5 itself, hence /Size 6, while /Index [0 5] lists only objects 0 to 4.
    const std::string stream = "5 0 obj\n<< /Type /XRef /Size 6 /Root 1 0 R /W [1 4 2] /Index [0 5] /Length " +
                               std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream\nendobj\n" +
                               startxref;
    const std::pair<std::string, std::string> cases[] = {
        {table, "pdf save: offset 100000000"},
        {stream, "ByteRange overflow"},
    };
    for (const auto& [tail, error] : cases) {
        SCOPED_TRACE(error);
        const fs::path path = dir / "huge.pdf";
        kktest::write_file(path, doc.substr(0, xref));
        int fd = ::open(path.c_str(), O_WRONLY);
        // Writing far beyond the end leaves a gap that reads as zeros without taking up disk
        // space. The temporary folder's file system must support sparse files of this size.
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(hole + xref)),
                  static_cast<ssize_t>(tail.size()));
        ::close(fd);
        auto r = sign_pdf_with({path, {}, {}, dir / "out.pdf"}, pdftest::user_cms());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().substr(0, error.size()), error) << r.error();
        EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    }
}

TEST(UpdateWriter, WidensCrossReferenceStreamOffsetsPast4GiB) {
    kktest::TempDir dir;
    kktest::write_file(dir / "a.pdf", pdftest::document(1));
    // One size fits in four offset bytes; the other, 5 GiB or 5368709120, lies above the four-byte
    // limit of 4294967295.
    for (std::uint64_t size : {std::uint64_t{1000}, std::uint64_t{5} << 30}) {
        QPDF pdf;
        pdf.processFile((dir / "a.pdf").c_str());
        // The large size is only claimed: the writer computes offsets from SourceInfo, so a
        // one-page file on disk is enough to test it.
        UpdateDocument update(pdf, SourceInfo{size, 9, XrefKind::Stream, true});
        const int obj = update.add_object("<< /K 1 >>");
        auto bytes = update.serialize();
        ASSERT_TRUE(bytes);
        const int width = size > 0xFFFFFFFFu ? 5 : 4;
        EXPECT_NE(bytes->find("/W [1 " + std::to_string(width) + " 2]"), std::string::npos) << *bytes;
        // The first row names the added object at its real offset.
        const std::size_t rows = bytes->find("stream\n", bytes->find("/Type /XRef")) + 7;
        std::uint64_t offset = 0;
        // Skips the type byte of the row and joins the offset bytes from the highest down. The
        // cast to an unsigned byte stops values of 0x80 and above from being sign-extended.
        for (int i = 0; i < width; ++i) offset = offset << 8 | static_cast<std::uint8_t>((*bytes)[rows + 1 + i]);
        // The serialized text is meant to follow the source directly, so a position in the file is
        // the source size plus the position in the text.
        EXPECT_EQ(offset, size + bytes->find(std::to_string(obj) + " 0 obj"));
        const std::size_t sx = bytes->rfind("startxref\n") + 10;
        // The cross-reference stream is an object too and takes the next number after the added
        // one; startxref must point at it.
        EXPECT_EQ(std::stoull(bytes->substr(sx)), size + bytes->find(std::to_string(obj + 1) + " 0 obj"));
    }
}

// A table entry has ten digits for the offset: a source of 10 GB or more
// cannot be continued with a table and is refused rather than mis-written.
TEST(UpdateWriter, RefusesTableOffsetsBeyondTenDigits) {
    kktest::TempDir dir;
    kktest::write_file(dir / "a.pdf", pdftest::document(1));
    struct Case {
        std::uint64_t size;
        bool fits;
    };
    // 9'999'000'000 leaves room for the short update below the ten-digit limit, while
    // 10'000'000'000 already has eleven digits.
    for (const auto& c : {Case{1000, true}, Case{9'999'000'000, true}, Case{10'000'000'000, false}}) {
        SCOPED_TRACE(c.size);
        QPDF pdf;
        pdf.processFile((dir / "a.pdf").c_str());
        UpdateDocument update(pdf, SourceInfo{c.size, 9, XrefKind::Table, true});
        const int obj = update.add_object("<< /K 1 >>");
        auto bytes = update.serialize();
        if (!c.fits) {
            ASSERT_FALSE(bytes);
            // Finding the prefix at position 0 amounts to a starts-with check; the remaining
            // digits depend on where the object lies in the update.
            EXPECT_EQ(bytes.error().rfind("pdf save: offset 10000000", 0), 0u) << bytes.error();
            continue;
        }
        ASSERT_TRUE(bytes) << bytes.error();
        // An entry is always 20 bytes: ten digits, a space, five digits, a space, the letter and a
        // two-byte line end. With the terminating zero it needs 21 of the 24.
        char entry[24];
        std::snprintf(entry, sizeof entry, "%010llu 00000 n\r\n",
                      static_cast<unsigned long long>(c.size + bytes->find(std::to_string(obj) + " 0 obj")));
        // The single added object forms a subsection of its own, so its entry directly follows a
        // header of its number and the count 1.
        EXPECT_NE(bytes->find(std::string(std::to_string(obj)) + " 1\n" + entry), std::string::npos) << *bytes;
    }
}

// The source is read once, in chunks that the copy and the hash share: what
// is hashed is what is written, over many chunks and a short last one; a
// source shorter than expected fails without leaving the hasher waiting. The
// hashing runs on a worker, or on the copying thread when the pool is busy or
// absent.
TEST(SignedOutput, CopiesAndHashesTheSameBytesChunkByChunk) {
    kktest::TempDir dir;
    // Three full mebibytes plus 12345 bytes, so that the data does not end on a round chunk
    // boundary.
    std::string data(3 * (1 << 20) + 12345, '\0');
    std::uint32_t x = 1;
    // A fixed arithmetic sequence yields the same varied bytes on every run. With uniform data,
    // swapped or repeated chunks would go unnoticed by the hash.
    for (char& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    kktest::write_file(dir / "src", data);
    const int fd = ::open((dir / "src").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    runtime::Workers free_pool;
    runtime::Workers busy_pool(1);  // its one thread waits until the end of the test
    // Must be declared after busy_pool. If an assertion leaves the test early, the promise is
    // destroyed first, which ends the wait of the blocked task before the pool itself is torn
    // down.
    std::promise<void> release;
    ASSERT_TRUE(busy_pool.post([gate = release.get_future().share()] { gate.wait(); }));
    const std::vector<std::pair<const char*, runtime::Workers*>> pools = {
        {"free pool", &free_pool}, {"busy pool", &busy_pool}, {"no pool", nullptr}};

    for (const auto& [what, pool] : pools) {
        // The second size asks for one byte more than the file has, which looks to the copy like a
        // source that shrank.
        for (const std::uint64_t size : {std::uint64_t{data.size()}, std::uint64_t{data.size()} + 1}) {
            SCOPED_TRACE(std::string(what) + " " + std::to_string(size));
            auto out = PendingOutput::create(dir / "out");
            ASSERT_TRUE(out);
            signing::Sha256 sha;
            // All passes share one descriptor and nothing here rewinds it, so the copy has to
            // start from the first byte whatever the descriptor's position is.
            auto copied = copy_and_hash(fd, size, **out, sha, pool);
            if (size > data.size()) {
                ASSERT_FALSE(copied);
                EXPECT_EQ(copied.error(), "read pdf: the file shrank while it was being signed");
                // This output is dropped without a commit; the folder listing at the end shows
                // that nothing of it stays behind.
                continue;
            }
            ASSERT_TRUE(copied) << copied.error();
            ASSERT_TRUE((*out)->commit());
            EXPECT_EQ(sha.finish(), signing::sha256(util::as_bytes(data)));
            EXPECT_EQ(kktest::read_file(dir / "out"), data);
        }
    }
    release.set_value();
    ::close(fd);
    EXPECT_EQ(folder(dir.path()), (std::vector<fs::path>{"out", "src"}));
}

// One trailing ".pdf" in any letter case is replaced, and any other ending is kept and extended.
// The name ".pdf" becomes "_signed.pdf"; std::filesystem would see no extension in it, so its
// extension functions alone would not give this result.
TEST(SignPdf, OutputPathBesideTheInput) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/Report.PDF", "/a/Report_signed.pdf"}, {"notes", "notes_signed.pdf"},
        {"x.pdf.txt", "x.pdf.txt_signed.pdf"}, {".pdf", "_signed.pdf"}, {"b.Pdf", "b_signed.pdf"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(signed_output_path(in), fs::path(out)) << in;
}

TEST(SignPdf, PagesFollowTheTreeOrder) {
    kktest::TempDir dir;
    // The tree's first kid is an empty node; its second holds pages 7 and 5
    // in that order; page 6 comes last.
    kktest::write_file(dir / "tree.pdf", pdftest::classic_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R 6 0 R] /Count 3 /MediaBox [0 0 612 792] >>",
        "<< /Type /Pages /Parent 2 0 R /Kids [] /Count 0 >>",
        "<< /Type /Pages /Parent 2 0 R /Kids [7 0 R 5 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 4 0 R >>",
        "<< /Type /Page /Parent 2 0 R >>",
        "<< /Type /Page /Parent 4 0 R >>",
    }));
    QPDF pdf;
    pdf.processFile((dir / "tree.pdf").c_str());
    // The search must go past the empty first node instead of taking the first kid or giving up
    // there.
    EXPECT_EQ(first_page(pdf), QPDFObjGen(7, 0));
    // Numbers count leaves in tree order, not object numbers: "2" is object 5. As there is no
    // ninth page, "9" selects all three.
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"first", {7}}, {"last", {6}}, {"2", {5}}, {"all", {7, 5, 6}}, {"9", {7, 5, 6}},
    };
    for (const auto& [page, numbers] : cases) {
        std::vector<int> got;
        for (QPDFObjGen og : selected_pages(pdf, page)) got.push_back(og.getObj());
        EXPECT_EQ(got, numbers) << page;
    }
    // Leaves told apart in the file's bytes, without qpdf reading them.
    QPDF fresh;
    fresh.processFile((dir / "tree.pdf").c_str());
    UpdateDocument update(fresh, SourceInfo{fs::file_size(dir / "tree.pdf"), 0, XrefKind::Table, true});
    // Gives the update its own access to the file, which SelectedPages then uses through the
    // pointer passed to it. A new QPDF is used so that objects loaded by the checks above play no
    // part.
    update.copy_pages_from(std::make_shared<FileInputSource>((dir / "tree.pdf").c_str()));
    SelectedPages every(fresh, "all", &update);
    std::vector<int> got;
    while (auto og = every.next()) got.push_back(og->getObj());
    EXPECT_EQ(got, (std::vector<int>{7, 5, 6}));
}

// Trees qpdf would repair in memory (a page listed twice, a direct kid) are
// read as the file has them: no object of the update takes a number twice,
// and a tree without pages gets a widget without /P.
TEST(SignPdf, RepeatedDirectAndMissingPagesAddNoStrayObjects) {
    kktest::TempDir dir;
    struct Case {
        const char* what;
        std::vector<std::string> objects;
        std::vector<int> pages;  // object numbers, tree order
    };
    const Case cases[] = {
        {"page listed twice",
         {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 3 0 R] /Count 2 /MediaBox [0 0 612 792] >>",
          "<< /Type /Page /Parent 2 0 R >>"},
         {3, 3}},
        {"direct kid first",
         {"<< /Type /Catalog /Pages 2 0 R >>",
          "<< /Type /Pages /Kids [<< /Type /Page /Parent 2 0 R >> 3 0 R] /Count 2 /MediaBox [0 0 612 792] >>",
          "<< /Type /Page /Parent 2 0 R >>"},
         {3}},
        {"no kids", {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 0 /MediaBox [0 0 612 792] >>"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path in = dir / "in.pdf";
        kktest::write_file(in, pdftest::classic_pdf(c.objects));
        {
            QPDF pdf;
            pdf.processFile(in.c_str());
            std::vector<int> all;
            // A page listed twice is reported twice, whereas a direct kid is left out, since it
            // has no object number by which an update could replace it.
            for (QPDFObjGen og : selected_pages(pdf, "all")) all.push_back(og.getObj());
            EXPECT_EQ(all, c.pages);
        }
        const fs::path out = pdftest::sign_ok(in, dir / "out.pdf", pdftest::png(10, 10, 255, 0, 0),
                                              Placement{0.1, 0.1, 0.3, 0.2, "all"});
        EXPECT_EQ(pdftest::pdfsig(out).valid, 1);
        // Cuts off the source, so the scan below sees only the objects that signing appended.
        const std::string update = kktest::read_file(out).substr(kktest::read_file(in).size());
        std::set<std::string> numbers;
        for (std::size_t at = update.find(" 0 obj\n"); at != std::string::npos; at = update.find(" 0 obj\n", at + 1)) {
            // The object number runs from the start of its line to the match. If no newline comes
            // before it, npos + 1 wraps to 0, the start of the text.
            const std::size_t begin = update.rfind('\n', at) + 1;
            // insert reports false for a number already in the set, which is how a second
            // definition within the same update shows up.
            EXPECT_TRUE(numbers.insert(update.substr(begin, at - begin)).second) << update.substr(begin, at - begin);
        }
        Output o = open_output(out);
        QPDFObjectHandle widget = newest_widget(*o.pdf);
        EXPECT_EQ(widget.hasKey("/P"), !c.pages.empty());
        if (!c.pages.empty()) {
            EXPECT_EQ(widget.getKey("/P").getObjectID(), c.pages.front());
            // Counts one entry even for the page listed twice: it gets the widget and no
            // additional stamp for its second appearance.
            EXPECT_EQ(o.pdf->getObject(c.pages.front(), 0).getKey("/Annots").getArrayNItems(), 1);
        }
    }
}

TEST(UpdateWriter, NumbersNewObjectsAfterEveryNumberTheSourceCovers) {
    kktest::TempDir dir;
    // Highest object 3, but the table covers numbers up to 9 (/Size 10).
    std::string doc = pdftest::classic_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                            "<< /Type /Page /Parent 2 0 R >>"});
    // The trailer follows the table, so the longer text shifts no object and the recorded offsets
    // stay right.
    doc.replace(doc.find("/Size 4"), 7, "/Size 10");
    kktest::write_file(dir / "a.pdf", doc);
    const fs::path out = pdftest::sign_ok(dir / "a.pdf", dir / "b.pdf");
    Output o = open_output(out);
    EXPECT_EQ(newest_widget(*o.pdf).getObjectID(), 10);  // widget 10, signature 11
    // /Size is one more than the highest number in use, 11.
    EXPECT_EQ(o.pdf->getTrailer().getKey("/Size").getIntValue(), 12);
    EXPECT_EQ(pdftest::qpdf_check(out).exit_code, 0);
}

TEST(SignPdf, StampImageMaskAndAppearanceObjects) {
    kktest::TempDir dir;
    kktest::write_file(dir / "in.pdf", pdftest::document(1));
    struct Case {
        const char* what;
        util::Bytes picture;
        std::uint32_t w, h;
        bool soft_mask;
    };
    // Only real transparency should bring a soft mask: alpha 128 does, while the fully opaque PNG
    // and the JPEG do not.
    const Case cases[] = {
        {"transparent PNG", pdftest::png(6, 4, 10, 20, 30, 128), 6, 4, true},
        {"opaque PNG", pdftest::png(6, 4, 10, 20, 30), 6, 4, false},
        {"JPEG", pdftest::jpeg(8, 5), 8, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = pdftest::sign_ok(dir / "in.pdf", dir / "out.pdf", c.picture);
        Output o = open_output(out);
        QPDFObjectHandle widget = newest_widget(*o.pdf);
        QPDFObjectHandle ap = widget.getKey("/AP").getKey("/N");
        ASSERT_TRUE(ap.isStream());
        // A viewer maps /BBox onto /Rect. With both equal, the mapping changes nothing and the
        // drawing can use page coordinates directly.
        EXPECT_EQ(ap.getDict().getKey("/BBox").unparse(), widget.getKey("/Rect").unparse());
        QPDFObjectHandle xobjects = ap.getDict().getKey("/Resources").getKey("/XObject");
        ASSERT_EQ(xobjects.getKeys().size(), 1u);
        const std::string name = *xobjects.getKeys().begin();
        QPDFObjectHandle image = xobjects.getKey(name);
        // The resource name ends in the image's own object number, so images with different
        // numbers get different names.
        EXPECT_EQ(name, "/KavrelStamp" + std::to_string(image.getObjectID()));
        EXPECT_EQ(image.getDict().getKey("/ColorSpace").getName(), "/DeviceRGB");
        EXPECT_EQ(image.getDict().getKey("/Width").getIntValue(), c.w);
        // Three bytes for each pixel after decoding: 6 x 4 x 3 = 72 for the PNGs and 8 x 5 x 3 =
        // 120 for the JPEG, whose samples come back as plain RGB.
        EXPECT_EQ(image.getStreamData()->getSize(), std::size_t{c.w} * c.h * 3);
        QPDFObjectHandle mask = image.getDict().getKey("/SMask");
        EXPECT_EQ(mask.isStream(), c.soft_mask);
        if (c.soft_mask) {
            EXPECT_EQ(mask.getDict().getKey("/ColorSpace").getName(), "/DeviceGray");
            auto alpha = mask.getStreamData();
            // The mask holds one byte per pixel, 24 here, and keeps the picture's alpha of 128
            // unchanged.
            EXPECT_EQ(alpha->getSize(), std::size_t{c.w} * c.h);
            EXPECT_EQ(alpha->getBuffer()[0], 128);
        }
        auto content = ap.getStreamData();
        const std::string drawing(reinterpret_cast<const char*>(content->getBuffer()), content->getSize());
        // The drawing is wrapped in q and Q so that its matrix does not leak out, and on this
        // upright page the first matrix is the identity.
        EXPECT_TRUE(drawing.starts_with("q\n1 0 0 1 0.0000 0.0000 cm\n")) << drawing;
        EXPECT_TRUE(drawing.ends_with(name + " Do\nQ\n")) << drawing;
    }
}

// Pages after the first are copied from their own bytes (from qpdf's objects
// when they sit in an object stream): every entry but /Annots stays as it
// was, strings and comments that look like dictionary syntax included, and
// the stamp annotation joins the page's own annotations, whether /Annots is
// an array in the page or an array object that pages share.
TEST(SignPdf, StampedPagesKeepTheirEntriesAndAnnotations) {
    kktest::TempDir dir;
    // 1 catalog, 2 tree, 3-5 pages, 6 a note, 7 an annotation array shared
    // by pages 4 and 5, 8 the content stream.
    const std::string odd = "/Odd (a >> /Annots [ 1 0 R ] \\) << ) % not a comment ( >>\n";
    const std::string page = "<< /Type /Page /Parent 2 0 R /Contents 8 0 R ";
    kktest::write_file(dir / "plain.pdf", pdftest::classic_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 612 792] >>",
        page + ">>",
        page + "/Annots [6 0 R] " + odd + "/Nested << /A [<< /B (>>) >>] >> % a comment >>\n>>",
        page + "/Annots 7 0 R /Rotate 90 >>",
        "<< /Type /Annot /Subtype /Text /Rect [10 10 20 20] /Contents (note) >>",
        "[6 0 R]",
        "<< /Length 0 >>\nstream\n\nendstream",
    }));
    // Repacks the same document so that its page objects sit in an object stream, where they have
    // no separate bytes to copy. Both ways of rewriting a page must give the same result.
    run_ok({"qpdf", (dir / "plain.pdf").string(), "--object-streams=generate", (dir / "objstm.pdf").string()});
    for (const char* source : {"plain.pdf", "objstm.pdf"}) {
        SCOPED_TRACE(source);
        const fs::path out = pdftest::sign_ok(dir / source, dir / "out.pdf", pdftest::png(10, 10, 255, 0, 0),
                                              Placement{0.1, 0.1, 0.3, 0.2, "all"});
        const auto check = pdftest::qpdf_check(out);
        EXPECT_EQ(check.exit_code, 0) << check.output;
        EXPECT_EQ(pdftest::pdfsig(out).valid, 1);
        Output o = open_output(out);
        // Builds a std::string to compare text, not pointers. The table check applies only to the
        // plain file, as the other one continues with a cross-reference stream.
        if (source == std::string("plain.pdf")) expect_table_entries_at_their_objects(o.bytes);
        std::vector<QPDFObjectHandle> pages = o.pdf->getAllPages();
        ASSERT_EQ(pages.size(), 3u);
        auto subtypes = [](QPDFObjectHandle p) {
            std::vector<std::string> out;
            for (auto a : p.getKey("/Annots").aitems()) out.push_back(a.getKey("/Subtype").getName());
            return out;
        };
        EXPECT_EQ(subtypes(pages[0]), (std::vector<std::string>{"/Widget"}));
        // The page's own note comes first and the stamp is added after it; stamp_ap below relies
        // on that order when it takes the last entry.
        EXPECT_EQ(subtypes(pages[1]), (std::vector<std::string>{"/Text", "/Stamp"}));
        EXPECT_EQ(subtypes(pages[2]), (std::vector<std::string>{"/Text", "/Stamp"}));
        // The expected text is the decoded string, in which the escaped bracket has lost its
        // backslash. A copy that took the inner ">>" or "/Annots" for real syntax would have
        // damaged it.
        EXPECT_EQ(pages[1].getKey("/Odd").getUTF8Value(), "a >> /Annots [ 1 0 R ] ) << ");
        EXPECT_EQ(pages[1].getKey("/Nested").getKey("/A").getArrayItem(0).getKey("/B").getUTF8Value(), ">>");
        EXPECT_EQ(pages[2].getKey("/Rotate").getIntValue(), 90);
        // The turned page has an appearance of its own, the others share the widget's.
        auto stamp_ap = [](QPDFObjectHandle p) {
            QPDFObjectHandle annots = p.getKey("/Annots");
            return annots.getArrayItem(annots.getArrayNItems() - 1).getKey("/AP").getKey("/N").getObjGen();
        };
        EXPECT_EQ(stamp_ap(pages[1]), newest_widget(*o.pdf).getKey("/AP").getKey("/N").getObjGen());
        EXPECT_NE(stamp_ap(pages[2]), stamp_ap(pages[1]));
        // The source is reopened for its object numbers, because qpdf may have renumbered objects
        // in the repacked file.
        Output in = open_output(dir / source);
        QPDFObjectHandle source_page = in.pdf->getAllPages()[2];
        // Updates keep existing object numbers, so the rewritten page must still refer to the same
        // content stream as in the source.
        EXPECT_EQ(pages[2].getKey("/Contents").getObjGen(), source_page.getKey("/Contents").getObjGen());
        // The shared array object itself is left as it was.
        EXPECT_EQ(o.pdf->getObject(source_page.getKey("/Annots").getObjGen()).getArrayNItems(), 1);
    }
}
