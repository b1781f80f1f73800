#pragma once
// Fixtures for the PDF signing tests: small hand-written documents, stamp
// pictures, a CMS made with OpenSSL from the test PKI, and the peers that
// judge our output (qpdf --check, pdfsig with the test root trusted in an
// NSS database, pdftoppm).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "signing/pdf/sign_pdf.hpp"
#include "test_support.hpp"

namespace pdftest {

namespace fs = std::filesystem;

// A classic PDF (cross-reference table) whose objects are numbered from 1 in
// the given order; object 1 must be the catalog.
std::string classic_pdf(const std::vector<std::string>& bodies, const std::string& trailer_extra = "");

// A document of `pages` pages (612 x 792) built as classic_pdf; each page
// draws a light grey frame so renderings are not blank. `page_extra` is added
// to every page dictionary, `catalog_extra` to the catalog; extra objects
// follow the pages (first extra object number: 3 + pages).
std::string document(int pages, const std::string& page_extra = "", const std::string& catalog_extra = "",
                     const std::vector<std::string>& extra_objects = {});

// An opaque or transparent PNG filled with one colour (alpha applies to all).
util::Bytes png(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                std::uint8_t alpha = 255);
util::Bytes jpeg(std::uint32_t width, std::uint32_t height);

// The application's PAdES CMS signed with the test PKI's user key (a key
// file standing in for the token), carrying the user's chain.
signing::pdf::CmsBuilder user_cms();

// Signs with user_cms(); fails the test on error.
fs::path sign_ok(const fs::path& input, const fs::path& output, std::optional<util::Bytes> stamp = std::nullopt,
                 std::optional<signing::pdf::Placement> placement = std::nullopt);

// An NSS database trusting the test root (and holding the rest of the
// chain untrusted), made once per test process.
const fs::path& nss_db();

struct PdfsigReport {
    int signatures = 0;
    int valid = 0;              // "Signature is Valid."
    int trusted = 0;            // "Certificate is Trusted."
    bool last_covers_all = false;  // "Total document signed" for the last one
    std::string text;
};
PdfsigReport pdfsig(const fs::path& pdf);

// qpdf --check's exit code (0 = no errors or warnings) with its output.
kktest::CommandResult qpdf_check(const fs::path& pdf);

struct Raster {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    const std::uint8_t* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};
// Renders one page as displayed (its crop box) at 72 dpi, one pixel per
// point, with pdftoppm.
Raster render_page(const fs::path& pdf, int page);
// Every page at 72 dpi, in page order: by poppler (pdftoppm), by MuPDF
// (mutool draw) and by pdf.js.
std::vector<Raster> render_poppler(const fs::path& pdf);
std::vector<Raster> render_mupdf(const fs::path& pdf);

// `mutool sign -v`: the signatures MuPDF finds, and how many of them it
// calls valid (digest correct; unchanged since, or changed by later updates).
// Its certificate check has no trust store and is not counted.
struct MutoolReport {
    int signatures = 0;
    int valid = 0;
    std::string text;
};
MutoolReport mutool_verify(const fs::path& pdf);

// pdf.js (tests/pdf/pdfjs_reader): the form's fields with their types, the
// annotation subtypes of every page, and (with `render`) every page drawn.
struct PdfjsReport {
    int pages = 0;
    std::vector<std::pair<std::string, std::string>> fields;  // name, type
    std::vector<std::vector<std::string>> annotations;        // subtypes per page
    std::vector<Raster> rendered;
    std::string text;
};
PdfjsReport pdfjs_read(const fs::path& pdf, bool render = false);

// A document of `pages` pages certified with DocMDP permission `p` by an
// invisible signature of the test user (a valid signature over the whole
// file), optionally with an empty signature field "Approval" on page 1 at
// kApprovalRect.
inline constexpr double kApprovalRect[4] = {300, 500, 500, 600};
std::string certified_document(int pages, int p, bool empty_field);

}  // namespace pdftest
