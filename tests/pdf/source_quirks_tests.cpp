// Sources as they come from the field: bytes before the header, boxes held by
// reference or cropped, dangling references, certified documents, damaged
// trailers and numbers at the edge of their range. Each one signs into a
// file that qpdf and pdfsig accept, or is refused with a clear text and
// nothing written.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include "pdf_fixtures.hpp"
#include "signing/pdf/sign_pdf.hpp"

using namespace signing::pdf;
using kktest::run_ok;

namespace {

// Runs two independent checks: qpdf for the structure of the file and pdfsig for the signatures.
// `signatures` is both the expected total and the expected number of valid ones, so a file signed
// twice must pass 2 and an earlier signature broken by a later one fails here. The last signature
// must also cover the whole file.
void expect_valid(const fs::path& out, int signatures = 1) {
    auto check = pdftest::qpdf_check(out);
    EXPECT_EQ(check.exit_code, 0) << check.output;
    auto report = pdftest::pdfsig(out);
    EXPECT_EQ(report.signatures, signatures) << report.text;
    EXPECT_EQ(report.valid, signatures) << report.text;
    EXPECT_TRUE(report.last_covers_all) << report.text;
}

// The newest signature field of a signed file and its widgets.
std::vector<QPDFObjectHandle> widgets_of(QPDF& pdf) {
    QPDFObjectHandle fields = pdf.getRoot().getKey("/AcroForm").getKey("/Fields");
    // Taking the last array item relies on new fields being appended to /Fields. An empty array
    // would give index -1, so call this only on a signed file.
    QPDFObjectHandle field = fields.getArrayItem(fields.getArrayNItems() - 1);
    // A field without /Kids is merged with its only widget, so the field itself is returned.
    return field.hasKey("/Kids") ? field.getKey("/Kids").getArrayAsVector() : std::vector{field};
}

// The margins around pure red tolerate small rendering differences. `p` must point to at least
// three bytes in R, G, B order.
bool is_red(const std::uint8_t* p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; }

}  // namespace

TEST(SourceQuirks, BytesBeforeTheHeaderInBothCrossReferenceKinds) {
    kktest::TempDir dir;
    // These 57 bytes shift every object, while the offsets stored in the file still count from the
    // %PDF header. Reading and writing offsets therefore have to allow for the same shift.
    const std::string junk = "Received: from gateway\r\nContent-Type: application/pdf\r\n\r\n";
    kktest::write_file(dir / "table.pdf", pdftest::document(2));
    // Object streams need a cross-reference stream, so this rewrite turns the classic table file
    // into the second kind.
    run_ok({"qpdf", (dir / "table.pdf").string(), "--object-streams=generate", (dir / "stream.pdf").string()});
    for (const char* name : {"table.pdf", "stream.pdf"}) {
        SCOPED_TRACE(name);
        const fs::path in = dir / (std::string("junk-") + name);
        kktest::write_file(in, junk + kktest::read_file(dir / name));
        const fs::path once = pdftest::sign_ok(in, dir / "once.pdf", pdftest::png(10, 10, 255, 0, 0),
                                               Placement{0.1, 0.1, 0.3, 0.2, "all"});
        expect_valid(once);
        // The update continues the file's frame, so it can be continued again.
        expect_valid(pdftest::sign_ok(once, dir / "twice.pdf"), 2);
    }
}

TEST(SourceQuirks, StampLandsInTheDisplayedBox) {
    kktest::TempDir dir;
    struct Case {
        const char* what;
        std::string page_extra;
        std::vector<std::string> extra;  // objects from number 4
        int width, height;               // displayed size
    };
    // The displayed size is the crop box clipped to the media box. In the last case [300 400 900
    // 900] meets a 612 x 792 page, which leaves 612 - 300 = 312 by 792 - 400 = 392.
    const Case cases[] = {
        {"indirect MediaBox", "/MediaBox 4 0 R ", {"[0 0 400 500]"}, 400, 500},
        {"offset MediaBox", "/MediaBox [100 50 500 550] ", {}, 400, 500},
        {"CropBox", "/CropBox [50 100 350 500] ", {}, 300, 400},
        {"CropBox by reference past the MediaBox", "/CropBox 4 0 R ", {"[300 400 900 900]"}, 312, 392},
    };
    const Placement placement{0.2, 0.1, 0.3, 0.25, "1"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path in = dir / "in.pdf";
        kktest::write_file(in, pdftest::document(1, c.page_extra, "", c.extra));
        const fs::path out = pdftest::sign_ok(in, dir / "out.pdf", pdftest::png(50, 50, 255, 0, 0), placement);
        expect_valid(out);
        pdftest::Raster page = pdftest::render_page(out, 1);  // pdftoppm shows the crop box
        // Fatal on purpose: the samples below index the raster with coordinates computed from
        // these sizes.
        ASSERT_EQ(page.width, c.width);
        ASSERT_EQ(page.height, c.height);
        // The square picture is fitted into the placement box without stretching. For a 400 x 500
        // page the box is 120 x 125, so the side is 120.
        const double bw = 0.3 * c.width, bh = 0.25 * c.height, side = std::min(bw, bh);
        // Rows count down from the top of the page. The spare height is split evenly, giving top =
        // 50 + 2.5 for the 400 x 500 page. There is no such term for `left` because the width is
        // the smaller measure in every case; a case with a wider box would need one.
        const double left = 0.2 * c.width, top = 0.1 * c.height + (bh - side) / 2;
        // Nine points just inside the corners, the edges and the centre show that the picture
        // fills its square, not merely touches it.
        for (double fx : {0.05, 0.5, 0.95})
            for (double fy : {0.05, 0.5, 0.95})
                EXPECT_TRUE(is_red(page.at(static_cast<int>(left + fx * side), static_cast<int>(top + fy * side))))
                    << fx << "," << fy;
        // Three pixels outside the left and lower edges must stay clear, which catches a stamp
        // that is shifted or too large.
        EXPECT_FALSE(is_red(page.at(static_cast<int>(left - 3), static_cast<int>(top + side / 2))));
        EXPECT_FALSE(is_red(page.at(static_cast<int>(left + side / 2), static_cast<int>(top + side + 3))));
    }
}

TEST(SourceQuirks, DanglingReferencesReadAsNull) {
    kktest::TempDir dir;
    // Objects 60, 61 and 62 are never defined. Each case has the dangling /Annots on its pages;
    // the second and third add a dangling form or field list to the catalog.
    const std::pair<const char*, std::string> cases[] = {
        {"/Annots", ""},
        {"/AcroForm", "/AcroForm 60 0 R "},
        {"/Fields", "/AcroForm << /Fields 61 0 R /SigFlags 1 >> "},
    };
    for (const auto& [what, catalog] : cases) {
        SCOPED_TRACE(what);
        const fs::path in = dir / "in.pdf";
        kktest::write_file(in, pdftest::document(2, "/Annots 62 0 R ", catalog));
        const fs::path out = pdftest::sign_ok(in, dir / "out.pdf", pdftest::png(10, 10, 255, 0, 0),
                                              Placement{0.1, 0.1, 0.3, 0.2, "2"});
        expect_valid(out);
        QPDF pdf;
        pdf.processFile(out.c_str());
        // One widget is expected because the placement names page 2 only.
        EXPECT_EQ(widgets_of(pdf).size(), 1u);
        // 3 is SignaturesExist (1) plus AppendOnly (2). The /Fields case starts with 1, so the
        // missing bit has to be added to an existing value as well as set in a new form.
        EXPECT_EQ(pdf.getRoot().getKey("/AcroForm").getKey("/SigFlags").getIntValue(), 3);
    }
}

// Whatever the numbers, the stamp is a non-empty box on the page, written
// with finite numbers only; the picture is never mirrored.
TEST(SourceQuirks, PlacementAndBoxNumbersKeepTheStampOnThePage) {
    kktest::TempDir dir;
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // PDF numbers have no exponent form, so the value is spelled out as a 1 followed by 308 zeros.
    const std::string huge = "1" + std::string(308, '0') + ".0";  // 1e308, written as PDF writes reals
    struct Case {
        const char* what;
        Placement placement;
        std::string page_extra;
        double width, height;  // the page box the stamp must stay in
    };
    // In the last case each corner is a finite double, but the width is 1e308 - (-1e308) = 2e308,
    // which overflows to infinity. The stamp is then expected to stay inside a 595 x 842 page.
    const Case cases[] = {
        {"ny above 1", {0.5, 1.5, 0.3, std::nullopt, "1"}, "", 612, 792},
        {"ny exactly 1", {0.5, 1, 0.3, std::nullopt, "1"}, "", 612, 792},
        {"negative nw", {0.5, 0.5, -0.3, 0.2, "1"}, "", 612, 792},
        {"extremes", {-1e308, -1e308, 1e308, -1e308, "1"}, "", 612, 792},
        {"not numbers", {nan, inf, -inf, nan, "1"}, "", 612, 792},
        {"box beyond the doubles", {0.1, 0.1, 0.3, std::nullopt, "1"},
         "/MediaBox [-" + huge + " -" + huge + " " + huge + " " + huge + "] ", 595, 842},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path in = dir / "in.pdf";
        kktest::write_file(in, pdftest::document(1, c.page_extra));
        const fs::path out = pdftest::sign_ok(in, dir / "out.pdf", pdftest::png(20, 10, 255, 0, 0), c.placement);
        expect_valid(out);
        QPDF pdf;
        pdf.processFile(out.c_str());
        QPDFObjectHandle widget = widgets_of(pdf).front();
        // Without an appearance the rectangle says nothing about a visible stamp, so the checks
        // below would have no meaning.
        ASSERT_TRUE(widget.hasKey("/AP")) << "stamp left out";
        std::vector<double> r;
        // /Rect is read as left, bottom, right, top.
        for (auto v : widget.getKey("/Rect").aitems()) r.push_back(v.getNumericValue());
        ASSERT_EQ(r.size(), 4u);
        for (double v : r) EXPECT_TRUE(std::isfinite(v));
        EXPECT_GE(r[0], 0);
        EXPECT_GE(r[1], 0);
        EXPECT_LE(r[2], c.width);
        EXPECT_LE(r[3], c.height);
        EXPECT_GT(r[2] - r[0], 1.0);
        // With the width already known to be positive, a ratio near +2 also proves a positive
        // height, so the box is neither flipped nor distorted.
        EXPECT_NEAR((r[2] - r[0]) / (r[3] - r[1]), 2.0, 1e-3);  // proportions of the 20 x 10 picture
        // The decoded stream is searched as text, since a non-finite double formatted by the usual
        // routines shows up as "nan" or "inf".
        auto drawing = widget.getKey("/AP").getKey("/N").getStreamData();
        const std::string text(reinterpret_cast<const char*>(drawing->getBuffer()), drawing->getSize());
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
        EXPECT_EQ(text.find("inf"), std::string::npos) << text;
    }
}

TEST(SourceQuirks, DocMdpNoChangesIsRefusedWithItsBytesUntouched) {
    kktest::TempDir dir;
    // A certification signature dictionary (object 4) named by /Perms.
    auto certified = [](int p) {
        // `p` becomes the /P entry of the DocMDP transform: 1 forbids all changes, 2 permits form
        // filling and signing. The dictionary carries no /Contents or /ByteRange; it serves only
        // to state the permission.
        return pdftest::document(1, "", "/Perms << /DocMDP 4 0 R >> ",
                                 {"<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached "
                                  "/Reference [<< /Type /SigRef /TransformMethod /DocMDP /TransformParams "
                                  "<< /Type /TransformParams /P " + std::to_string(p) + " /V /1.2 >> >>] >>"});
    };
    const fs::path locked = dir / "locked.pdf";
    kktest::write_file(locked, certified(1));
    const std::string before = kktest::read_file(locked);
    // The refusal must come before any output: the input keeps its bytes and no file appears at
    // the target path.
    auto r = sign_pdf_with({locked, pdftest::png(10, 10, 255, 0, 0), std::nullopt, dir / "out.pdf"},
                           pdftest::user_cms());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kCertifiedNoChanges);
    EXPECT_EQ(kktest::read_file(locked), before);
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));

    // Form filling and signing allowed: signed.
    kktest::write_file(dir / "fill.pdf", certified(2));
    const fs::path out = pdftest::sign_ok(dir / "fill.pdf", dir / "out.pdf", pdftest::png(10, 10, 255, 0, 0));
    EXPECT_EQ(pdftest::qpdf_check(out).exit_code, 0);
}

TEST(SourceQuirks, ObjectNumbersWithoutRoomAreRefused) {
    kktest::TempDir dir;
    const std::string doc = pdftest::document(1);
    // Object 2147483646 added at the end of the body and listed by the table.
    auto with_object = [&](long long number) {
        std::string d = doc;
        // The first match is the table keyword itself, because "startxref" comes after the table.
        // The new object goes in at this offset, so the same value serves as its table entry.
        const std::size_t xref = d.find("xref\n");
        const std::string obj = std::to_string(number) + " 0 obj\n<< /K 1 >>\nendobj\n";
        d.insert(xref, obj);
        char entry[24];
        // A table entry is exactly 20 bytes: ten digits, a space, five digits, a space, the
        // letter, a space and a newline. With the terminating null that fits the 24-byte buffer.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", xref);
        const std::size_t trailer = d.find("trailer");
        // Appends a subsection of its own, headed by the object number and a count of 1, after the
        // existing entries.
        d.insert(trailer, std::to_string(number) + " 1\n" + entry);
        // 10 is the length of "startxref\n", so `sx` is where the offset digits begin. The table
        // has moved down by the size of the inserted object, and the number is rewritten to match.
        const std::size_t sx = d.rfind("startxref\n") + 10;
        d.replace(sx, d.find('\n', sx) - sx, std::to_string(xref + obj.size()));
        return d;
    };
    std::string min_size = doc;
    // Replaces the seven characters of "/Size 5" with the smallest 64-bit integer, a value on
    // which careless arithmetic would overflow.
    min_size.replace(min_size.find("/Size 5"), 7, "/Size -9223372036854775808");
    const std::pair<const char*, std::string> cases[] = {
        {"object 2147483646", with_object(2147483646)},
        {"object 2147483647", with_object(2147483647)},
        {"/Size INT64_MIN", min_size},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        const fs::path in = dir / "in.pdf", out = dir / "out.pdf";
        kktest::write_file(in, bytes);
        // The cases share one output path. A file left by an earlier case would make the check
        // that nothing was written fail wrongly.
        fs::remove(out);
        auto r = sign_pdf_with({in, std::nullopt, std::nullopt, out}, pdftest::user_cms());
        // Either outcome is accepted here, but each has conditions: a signed file must be valid
        // with positive object numbers, which a wrapped 32-bit number would not be, and a refusal
        // must be a parse error without output.
        if (r) {
            expect_valid(out);
            QPDF pdf;
            pdf.processFile(out.c_str());
            for (auto w : widgets_of(pdf)) EXPECT_GT(w.getObjectID(), 0);
        } else {
            // `rfind` with position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(r.error().rfind("parse pdf: ", 0), 0u) << r.error();
            EXPECT_FALSE(fs::exists(out));
        }
    }
    // The top numbers leave no room: refused, never wrapped.
    kktest::write_file(dir / "top.pdf", with_object(2147483646));
    auto top = sign_pdf_with({dir / "top.pdf", std::nullopt, std::nullopt, dir / "top-out.pdf"}, pdftest::user_cms());
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error(), "parse pdf: the document's object numbers leave no room for a signature");
}

TEST(SourceQuirks, DamagedStampPictureIsLeftOut) {
    kktest::TempDir dir;
    kktest::write_file(dir / "in.pdf", pdftest::document(1));
    // A JPEG whose header claims 6324 x 6324 pixels, cut to 270 bytes.
    util::Bytes jpeg = pdftest::jpeg(64, 64);
    // Looks for the baseline frame header, marker FF C0, starting after the two-byte start marker.
    // Height is stored at i + 5 and width at i + 7, high byte first: 0x18B4 = 24 * 256 + 180 =
    // 6324. The loop bound keeps i + 8 inside the buffer.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = 0x18, jpeg[i + 6] = 0xB4, jpeg[i + 7] = 0x18, jpeg[i + 8] = 0xB4;
            break;
        }
    jpeg.resize(270);
    // Decoding directly first proves that this picture really fails, and for the expected reason,
    // so the signing result below is not down to some other cause.
    auto decoded = decode_stamp_image(jpeg);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().find("Premature end of JPEG file"), std::string::npos) << decoded.error();
    const fs::path out = pdftest::sign_ok(dir / "in.pdf", dir / "out.pdf", jpeg);
    expect_valid(out);
    QPDF pdf;
    pdf.processFile(out.c_str());
    // The signature is still made, but its widget has no appearance and no image object is left
    // behind in the file.
    EXPECT_FALSE(widgets_of(pdf).front().hasKey("/AP"));
    EXPECT_EQ(kktest::read_file(out).find("/Subtype /Image"), std::string::npos);
}

TEST(SourceQuirks, TrailerKeepsOnlyItsOwnKeysAndRepairsAreRefused) {
    kktest::TempDir dir;
    std::string junk = pdftest::document(1);
    // 11 is the length of "/Root 1 0 R". The added /ByteRange and /Contents are keys that belong
    // in a signature dictionary, not in a trailer.
    junk.replace(junk.find("/Root 1 0 R"), 11,
                 "/Root 1 0 R /Info 1 0 R /ID [<01> <02>] /ByteRange [0 1 2 3] /Contents <00> /Foo 7");
    kktest::write_file(dir / "junk.pdf", junk);
    const fs::path out = pdftest::sign_ok(dir / "junk.pdf", dir / "out.pdf");
    expect_valid(out);
    const std::string bytes = kktest::read_file(out);
    // The last trailer is the one written by signing. Searching the whole file would also find the
    // source's own trailer with its unwanted keys.
    const std::string trailer = bytes.substr(bytes.rfind("trailer"));
    EXPECT_NE(trailer.find("/Root 1 0 R /Info 1 0 R /ID [ <01> <02> ] /Size"), std::string::npos) << trailer;
    for (const char* key : {"/ByteRange", "/Contents", "/Foo"}) EXPECT_EQ(trailer.find(key), std::string::npos) << key;

    // A trailer qpdf can read only by inventing a key for a stray value.
    std::string damaged = pdftest::document(1);
    // The stray 42 stands where the dictionary needs a key, so the keys and values no longer pair
    // up.
    damaged.replace(damaged.find("/Root 1 0 R"), 11, "/Root 1 0 R 42");
    kktest::write_file(dir / "damaged.pdf", damaged);
    auto r = sign_pdf_with({dir / "damaged.pdf", std::nullopt, std::nullopt, dir / "damaged-out.pdf"},
                           pdftest::user_cms());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("parse pdf: ", 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(dir / "damaged-out.pdf"));
}
