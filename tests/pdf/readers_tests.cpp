// Our signed output as independent readers see it: poppler (pdfsig,
// pdftoppm), MuPDF (mutool sign -v, mutool draw), pdf.js (its form fields
// and rendering) and qpdf --check must agree on every layout we write.
#include <set>

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include "pdf_fixtures.hpp"
#include "signing/pdf/sign_pdf.hpp"

using namespace signing::pdf;
using pdftest::kApprovalRect;

namespace {

struct Colour {
    std::uint8_t r, g, b;
};
constexpr Colour kRed{255, 0, 0}, kBlue{0, 0, 255};

bool shows(const pdftest::Raster& page, double x, double y, Colour c) {
    const std::uint8_t* p = page.at(static_cast<int>(x), static_cast<int>(y));
    auto near = [](int a, int b) { return std::abs(a - b) < 60; };
    return near(p[0], c.r) && near(p[1], c.g) && near(p[2], c.b);
}

// A square picture placed at (nx, ny) with a box 0.2 of a 612 x 792 page
// wide and high: its centre in raster coordinates (from the top left).
struct Mark {
    double nx, ny;
    Colour colour;
    double x() const { return nx * 612 + 0.2 * 612 / 2; }
    double y() const { return ny * 792 + 0.2 * 792 / 2; }
};

void expect_readers_agree(const fs::path& pdf, int pages, const std::vector<Mark>& marks) {
    const int signatures = static_cast<int>(marks.size());
    const auto check = pdftest::qpdf_check(pdf);
    EXPECT_EQ(check.exit_code, 0) << check.output;

    const auto poppler = pdftest::pdfsig(pdf);
    EXPECT_EQ(poppler.signatures, signatures) << poppler.text;
    EXPECT_EQ(poppler.valid, signatures) << poppler.text;
    EXPECT_EQ(poppler.trusted, signatures) << poppler.text;
    EXPECT_TRUE(poppler.last_covers_all) << poppler.text;

    const auto mupdf = pdftest::mutool_verify(pdf);
    EXPECT_EQ(mupdf.signatures, signatures) << mupdf.text;
    EXPECT_EQ(mupdf.valid, signatures) << mupdf.text;

    const auto pdfjs = pdftest::pdfjs_read(pdf, true);
    ASSERT_EQ(pdfjs.pages, pages);
    ASSERT_EQ(pdfjs.fields.size(), marks.size()) << pdfjs.text;
    for (const auto& [name, type] : pdfjs.fields) EXPECT_EQ(type, "signature") << name;
    // The widgets on the first page, a plain stamp for each signature on the others.
    for (int i = 0; i < pages; ++i) {
        const std::vector<std::string> expected(marks.size(), i == 0 ? "Widget" : "Stamp");
        EXPECT_EQ(pdfjs.annotations[static_cast<std::size_t>(i)], expected) << "page " << i + 1;
    }

    const std::pair<const char*, std::vector<pdftest::Raster>> renderings[] = {
        {"poppler", pdftest::render_poppler(pdf)},
        {"MuPDF", pdftest::render_mupdf(pdf)},
        {"pdf.js", pdfjs.rendered},
    };
    for (const auto& [reader, rendered] : renderings) {
        ASSERT_EQ(rendered.size(), static_cast<std::size_t>(pages)) << reader;
        for (int i = 0; i < pages; ++i)
            for (const Mark& m : marks)
                EXPECT_TRUE(shows(rendered[static_cast<std::size_t>(i)], m.x(), m.y(), m.colour))
                    << reader << ", page " << i + 1 << ", stamp at " << m.nx << "," << m.ny;
    }
}

std::set<QPDFObjGen> annotations_of(const fs::path& pdf) {
    QPDF doc;
    doc.processFile(pdf.c_str());
    std::set<QPDFObjGen> out;
    for (QPDFObjectHandle page : doc.getAllPages()) {
        QPDFObjectHandle annots = page.getKey("/Annots");
        if (annots.isArray())
            for (QPDFObjectHandle a : annots.aitems()) out.insert(a.getObjGen());
    }
    return out;
}

}  // namespace

TEST(Readers, StampOnEveryPageIsOneSignatureInEveryReader) {
    kktest::TempDir dir;
    const Mark first{0.1, 0.1, kRed}, second{0.6, 0.5, kBlue};
    for (int pages : {3, 20}) {
        SCOPED_TRACE(std::to_string(pages) + " pages");
        const fs::path in = dir / "in.pdf", once = dir / "once.pdf", twice = dir / "twice.pdf";
        kktest::write_file(in, pdftest::document(pages));
        pdftest::sign_ok(in, once, pdftest::png(40, 40, 255, 0, 0), Placement{first.nx, first.ny, 0.2, 0.2, "all"});
        {
            SCOPED_TRACE("signed once");
            expect_readers_agree(once, pages, {first});
        }
        pdftest::sign_ok(once, twice, pdftest::png(40, 40, 0, 0, 255),
                         Placement{second.nx, second.ny, 0.2, 0.2, "all"});
        {
            SCOPED_TRACE("signed twice");
            expect_readers_agree(twice, pages, {first, second});
        }
    }
}

// A document certified for form filling and signing admits a signature but
// no new annotation: it gets the one signature widget, or has its own empty
// signature field filled, and the user is told why the stamp is not where
// they put it.
TEST(Readers, CertifiedFormFillingDocumentGetsNothingButTheSignature) {
    kktest::TempDir dir;
    struct Case {
        const char* what;
        bool empty_field;
        bool stamp;
        std::optional<std::string_view> warning;
        std::size_t new_annotations;
    };
    const Case cases[] = {
        {"no empty field", false, true, kCertifiedStampOnOnePage, 1},
        {"an empty field", true, true, kCertifiedSignedIntoField, 0},
        {"no stamp asked", false, false, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path in = dir / "certified.pdf", out = dir / "out.pdf";
        kktest::write_file(in, pdftest::certified_document(3, 2, c.empty_field));
        ASSERT_EQ(pdftest::pdfsig(in).valid, 1) << pdftest::pdfsig(in).text;
        std::optional<util::Bytes> stamp;
        if (c.stamp) stamp = pdftest::png(40, 40, 255, 0, 0);
        auto signed_pdf = sign_pdf_with({in, stamp, Placement{0.1, 0.1, 0.2, 0.2, "all"}, out}, pdftest::user_cms());
        ASSERT_TRUE(signed_pdf) << signed_pdf.error();
        if (c.warning) {
            EXPECT_EQ(signed_pdf->warnings, std::vector<std::string>{std::string(*c.warning)});
        } else {
            EXPECT_TRUE(signed_pdf->warnings.empty());
        }

        // The certification still holds for every reader, beside the new signature.
        const auto check = pdftest::qpdf_check(out);
        EXPECT_EQ(check.exit_code, 0) << check.output;
        const auto poppler = pdftest::pdfsig(out);
        EXPECT_EQ(poppler.signatures, 2) << poppler.text;
        EXPECT_EQ(poppler.valid, 2) << poppler.text;
        EXPECT_TRUE(poppler.last_covers_all) << poppler.text;
        const auto mupdf = pdftest::mutool_verify(out);
        EXPECT_EQ(mupdf.signatures, 2) << mupdf.text;
        EXPECT_EQ(mupdf.valid, 2) << mupdf.text;
        const auto pdfjs = pdftest::pdfjs_read(out);
        ASSERT_EQ(pdfjs.fields.size(), 2u) << pdfjs.text;
        for (const auto& [name, type] : pdfjs.fields) EXPECT_EQ(type, "signature") << name;

        // Nothing but the signature's widget was added; no plain annotation.
        const auto before = annotations_of(in), after = annotations_of(out);
        std::set<QPDFObjGen> added;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                            std::inserter(added, added.end()));
        EXPECT_EQ(added.size(), c.new_annotations);
        EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()));
        EXPECT_EQ(kktest::read_file(out).find("/Subtype /Stamp"), std::string::npos);
        QPDF doc;
        doc.processFile(out.c_str());
        for (QPDFObjGen og : added) {
            QPDFObjectHandle widget = doc.getObject(og);
            EXPECT_EQ(widget.getKey("/Subtype").getName(), "/Widget");
            EXPECT_EQ(widget.getKey("/FT").getName(), "/Sig");
        }

        // The stamp shows once: in the field, or where it was placed on page 1.
        const auto pages = pdftest::render_poppler(out);
        ASSERT_EQ(pages.size(), 3u);
        const double x = c.empty_field ? (kApprovalRect[0] + kApprovalRect[2]) / 2 : 0.1 * 612 + 0.2 * 612 / 2;
        const double y = c.empty_field ? 792 - (kApprovalRect[1] + kApprovalRect[3]) / 2 : 0.1 * 792 + 0.2 * 792 / 2;
        EXPECT_EQ(shows(pages[0], x, y, kRed), c.stamp);
        EXPECT_FALSE(shows(pages[1], x, y, kRed));
        if (c.empty_field) {
            QPDFObjectHandle fields = doc.getRoot().getKey("/AcroForm").getKey("/Fields");
            QPDFObjectHandle approval = fields.getArrayItem(1);
            EXPECT_EQ(approval.getKey("/T").getUTF8Value(), "Approval");
            EXPECT_EQ(approval.getKey("/V").getKey("/SubFilter").getName(), "/ETSI.CAdES.detached");
            EXPECT_TRUE(approval.getKey("/AP").getKey("/N").isStream());
        }
    }
}
