/*
 * Builds PDF, PNG and JPEG inputs in memory, and reads signed or rendered PDFs back through
 * outside tools. PDF objects are numbered by their place in a list, so the document builders work
 * out the numbers first and must then add the bodies in that same order. The readers run a command
 * and turn its text or its page images into a report. The signer and the certificate database are
 * made on first use and shared by later calls.
 */
#include "pdf_fixtures.hpp"

#include <png.h>
#include <stdio.h>
#include <jpeglib.h>


#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "signing/digest.hpp"


namespace pdftest {

// Body i becomes object i + 1 of generation 0, and the trailer names object 1 as /Root, so the
// catalog must come first.
std::string classic_pdf(const std::vector<std::string>& bodies, const std::string& trailer_extra) {
    // Bytes above 127 in a comment on the second line mark the file as binary, so that tools do
    // not treat it as text.
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // Entry 0 heads the list of free objects, so the table has one entry more than there are
    // bodies: three bodies give "0 4" here and /Size 4 in the trailer.
    out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
        char line[24];
        // An entry must be exactly 20 bytes, because readers find it by multiplying: 10 digits, a
        // space, 5 digits, a space, n, a space and the line break. The space before the line break
        // is part of that count.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R " + trailer_extra +
           ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// The content stream comes last. Two pages and one extra object give pages 3 and 4, the extra
// object 5 and the stream 6, so page_extra and catalog_extra can refer to extra objects from 3 +
// pages on.
std::string document(int pages, const std::string& page_extra, const std::string& catalog_extra,
                     const std::vector<std::string>& extra_objects) {
    // 1 catalog, 2 page tree, 3.. pages, then one shared content stream.
    const int content = 3 + pages + static_cast<int>(extra_objects.size());
    std::vector<std::string> bodies;
    bodies.push_back("<< /Type /Catalog /Pages 2 0 R " + catalog_extra + ">>");
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(3 + i) + " 0 R ";
    // The pages inherit /MediaBox from this node, so page_extra can give a page its own.
    bodies.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                     " /MediaBox [0 0 612 792] >>");
    for (int i = 0; i < pages; ++i)
        bodies.push_back("<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(content) + " 0 R " +
                         page_extra + ">>");
    for (const auto& o : extra_objects) bodies.push_back(o);
    const std::string draw = "0.9 g 10 10 20 20 re f\n";
    // /Length counts the drawing text with its closing line break, and endstream follows directly.
    bodies.push_back("<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw + "endstream");
    return classic_pdf(bodies);
}

util::Bytes png(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                std::uint8_t alpha) {
    // Widening the width first keeps the product out of 32-bit arithmetic.
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = r, pixels[i + 1] = g, pixels[i + 2] = b, pixels[i + 3] = alpha;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // Without a buffer this call writes nothing and only sets size to the room needed. The second
    // call sets it to the bytes written, and the buffer is cut to that.
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    util::Bytes out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
    out.resize(size);
    return out;
}

util::Bytes jpeg(std::uint32_t width, std::uint32_t height) {
    jpeg_compress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // The library allocates this buffer and may replace it as it grows, so mem and size are final
    // only after jpeg_finish_compress. The buffer belongs to the caller, which is why it is copied
    // and then freed.
    jpeg_mem_dest(&info, &mem, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    // One row with every byte at 200, a light grey, serves for the whole picture.
    std::vector<std::uint8_t> row(std::size_t{width} * 3, 200);
    // jpeg_write_scanlines moves next_scanline on, which is what ends this loop.
    while (info.next_scanline < height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&info, &r, 1);
    }
    jpeg_finish_compress(&info);
    util::Bytes out(mem, mem + size);
    jpeg_destroy_compress(&info);
    std::free(mem);
    return out;
}

signing::pdf::CmsBuilder user_cms() {
    // The signer lives until the process ends, so a builder that refers to it can be used after
    // this function returns.
    static auto signer = kktest::pki_signer();
    return signing::pdf::pades_cms(signer, kktest::Pki::shared().trusted_cas());
}

fs::path sign_ok(const fs::path& input, const fs::path& output, std::optional<util::Bytes> stamp,
                 std::optional<signing::pdf::Placement> placement) {
    auto r = signing::pdf::sign_pdf_with({input, std::move(stamp), std::move(placement), output}, user_cms());
    // A failure is recorded but does not stop the test, and the path is answered either way, so
    // the output may not exist.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return output;
}

const fs::path& nss_db() {
    static kktest::TempDir dir;
    static std::once_flag once;
    // The database is filled once per process, however many times pdfsig is called.
    std::call_once(once, [] {
        const std::string db = "sql:" + dir.path().string();
        kktest::run_ok({"certutil", "-N", "-d", db, "--empty-password"});
        const auto& pki = kktest::Pki::shared();
        // CT,C,C makes the root a trusted authority, while the ",," below grants no trust, so the
        // other certificates count as trusted only through their chain to this root.
        kktest::run_ok({"certutil", "-A", "-d", db, "-n", "test-root", "-t", "CT,C,C", "-i", pki.pem("root").string()});
        // Only the root is trusted. The others are listed without trust because
        // pdfsig, checking a second signature by the same signer in one run,
        // fails on certificates it already took from the first one's CMS.
        for (const char* name : {"natca", "inter", "subca", "user"})
            kktest::run_ok({"certutil", "-A", "-d", db, "-n", name, "-t", ",,", "-i", pki.pem(name).string()});
    });
    return dir.path();
}

PdfsigReport pdfsig(const fs::path& pdf) {
    PdfsigReport r;
    // The exit code is not looked at: if the tool fails, the expected lines are missing and the
    // counts stay at zero.
    r.text = kktest::run({"pdfsig", "-nssdir", "sql:" + nss_db().string(), pdf.string()}).output;
    std::istringstream in(r.text);
    std::string line;
    bool last_total = false;
    while (std::getline(in, line)) {
        // Each new signature clears the flag, so after the loop it speaks of the last one only. If
        // the first of two covers the whole document and the second does not, the answer is false.
        if (line.rfind("Signature #", 0) == 0) ++r.signatures, last_total = false;
        if (line.find("Signature is Valid.") != std::string::npos) ++r.valid;
        if (line.find("Certificate is Trusted.") != std::string::npos) ++r.trusted;
        if (line.find("Total document signed") != std::string::npos) last_total = true;
    }
    r.last_covers_all = last_total;
    return r;
}

kktest::CommandResult qpdf_check(const fs::path& pdf) { return kktest::run({"qpdf", "--check", pdf.string()}); }

namespace {

Raster read_ppm(const fs::path& path) {
    std::string data = kktest::read_file(path);
    Raster r;
    std::istringstream in(data);
    std::string magic;
    int maxval = 0;
    in >> magic >> r.width >> r.height >> maxval;
    // Exactly one white space byte stands between the header and the pixels. Skipping more could
    // swallow pixel bytes that happen to have the value of a space or line break.
    in.get();
    EXPECT_EQ(magic, "P6") << path;
    // The stream reads a copy of data, so its position is also the offset of the first pixel here.
    r.rgb.assign(data.begin() + in.tellg(), data.end());
    // Three bytes a pixel: a raster of 10 by 5 must hold 150.
    EXPECT_EQ(r.rgb.size(), static_cast<std::size_t>(r.width) * r.height * 3);
    return r;
}

// The PPM files `prefix`-N.ppm of a folder, N from 1 (any zero padding).
std::vector<Raster> read_pages(const fs::path& dir, const std::string& prefix) {
    std::vector<std::pair<int, fs::path>> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // stoi stops at the dot and accepts leading zeros, so both page-2.ppm and page-02.ppm give
        // 2.
        if (name.rfind(prefix + "-", 0) == 0 && name.ends_with(".ppm"))
            files.emplace_back(std::stoi(name.substr(prefix.size() + 1)), e.path());
    }
    // Sorted by number, since sorting by name would put page-10 before page-2.
    std::sort(files.begin(), files.end());
    std::vector<Raster> out;
    for (const auto& [n, path] : files) out.push_back(read_ppm(path));
    return out;
}

// Counts places where needle occurs, so two on one line count twice.
int count_lines(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

Raster render_page(const fs::path& pdf, int page) {
    kktest::TempDir dir;
    const std::string n = std::to_string(page);
    // At 72 dots per inch a pixel is one point, so a page of 612 by 792 points gives a raster of
    // that size. With -singlefile the name carries no page number, hence page.ppm below.
    kktest::run_ok({"pdftoppm", "-cropbox", "-r", "72", "-f", n, "-l", n, "-singlefile", pdf.string(), (dir / "page").string()});
    return read_ppm(dir / "page.ppm");
}

std::vector<Raster> render_poppler(const fs::path& pdf) {
    kktest::TempDir dir;
    // The tool pads the page numbers in the names by the length of the document, which read_pages
    // allows for.
    kktest::run_ok({"pdftoppm", "-cropbox", "-r", "72", pdf.string(), (dir / "page").string()});
    return read_pages(dir.path(), "page");
}

std::vector<Raster> render_mupdf(const fs::path& pdf) {
    kktest::TempDir dir;
    // mutool itself fills in %d with the page number, which gives the names read_pages looks for.
    kktest::run_ok({"mutool", "draw", "-q", "-r", "72", "-o", (dir / "page-%d.ppm").string(), pdf.string()});
    return read_pages(dir.path(), "page");
}

MutoolReport mutool_verify(const fs::path& pdf) {
    MutoolReport r;
    r.text = kktest::run({"mutool", "sign", "-v", pdf.string()}).output;
    r.signatures = count_lines(r.text, "Verifying signature");
    // Per signature one of these, unless its digest is wrong.
    r.valid = count_lines(r.text, "The document is unchanged since signing.") +
              count_lines(r.text, "The signature is valid but there have been edits since signing.");
    // One wrong digest spoils the whole count: -1 can never equal a number of signatures, even
    // when others in the file are valid.
    if (r.text.find("Digest error") != std::string::npos) r.valid = -1;
    return r;
}

PdfjsReport pdfjs_read(const fs::path& pdf, bool render) {
    kktest::TempDir dir;
    std::vector<std::string> argv = {"node", KK_PDFJS_READER, pdf.string()};
    // The folder is passed on only when pages are to be drawn, and the images are read from it at
    // the end.
    if (render) argv.push_back(dir.path().string());
    auto result = kktest::run(argv);
    PdfjsReport r;
    r.text = result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // Searched from the end, because the script may print other lines before its answer. When no
    // line break comes before the JSON, the whole output is parsed.
    const std::size_t json_at = result.output.rfind("\n{\"pages\"");
    const auto json = nlohmann::json::parse(result.output.substr(json_at == std::string::npos ? 0 : json_at + 1),
                                            nullptr, false);
    // Parsing was told not to throw, so bad output arrives here as a discarded value. The report
    // then holds the text alone.
    if (json.is_discarded()) {
        ADD_FAILURE() << "pdf.js reader output: " << result.output;
        return r;
    }
    r.pages = json["pages"].get<int>();
    for (const auto& f : json["fields"]) r.fields.emplace_back(f["name"].get<std::string>(), f["type"].get<std::string>());
    for (const auto& page : json["annotations"]) {
        r.annotations.emplace_back();
        for (const auto& a : page) r.annotations.back().push_back(a["subtype"].get<std::string>());
    }
    if (render) r.rendered = read_pages(dir.path(), "page");
    return r;
}

// Builds a document that already carries a certification signature, with p as the permission it
// grants for later changes. It is first written with placeholders of full length, then the byte
// range, the digest and the CMS are filled in, in that order.
std::string certified_document(int pages, int p, bool empty_field) {
    // 1 catalog, 2 page tree, 3.. pages, then the certification's widget,
    // its signature dictionary, the empty field, the content stream.
    const int widget = 3 + pages, signature = widget + 1, approval = signature + 1;
    // Two pages with the empty field give widget 5, signature 6, field 7 and content 8. Without
    // the field the content takes 7.
    const int content = empty_field ? approval + 1 : approval;
    auto ref = [](int n) { return std::to_string(n) + " 0 R"; };
    // The same list serves as the form's fields and as the first page's annotations, since each of
    // these objects is both.
    const std::string fields = ref(widget) + (empty_field ? " " + ref(approval) : "");
    std::vector<std::string> bodies;
    bodies.push_back("<< /Type /Catalog /Pages 2 0 R /Perms << /DocMDP " + ref(signature) +
                     " >> /AcroForm << /Fields [" + fields + "] /SigFlags 3 >> >>");
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += ref(3 + i) + " ";
    bodies.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                     " /MediaBox [0 0 612 792] >>");
    for (int i = 0; i < pages; ++i)
        bodies.push_back("<< /Type /Page /Parent 2 0 R /Contents " + ref(content) +
                         (i == 0 ? " /Annots [" + fields + "]" : "") + " >>");
    bodies.push_back("<< /Type /Annot /Subtype /Widget /FT /Sig /T (Certification) /V " + ref(signature) +
                     " /Rect [0 0 0 0] /F 132 /P 3 0 R >>");
    // The byte range and the CMS depend on offsets known only once the file is laid out, so room
    // is kept for both. A CMS byte takes two hex digits.
    bodies.push_back("<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached "
                     "/M (D:20260101000000+00'00') /Reference [<< /Type /SigRef /TransformMethod /DocMDP "
                     "/TransformParams << /Type /TransformParams /P " + std::to_string(p) + " /V /1.2 >> >>] "
                     "/ByteRange " + std::string(signing::pdf::kByteRangePlaceholder) + " /Contents <" +
                     std::string(2 * signing::pdf::kReservedCmsBytes, '0') + "> >>");
    if (empty_field) {
        char rect[96];
        std::snprintf(rect, sizeof rect, "[%g %g %g %g]", kApprovalRect[0], kApprovalRect[1], kApprovalRect[2],
                      kApprovalRect[3]);
        bodies.push_back(std::string("<< /Type /Annot /Subtype /Widget /FT /Sig /T (Approval) /Rect ") + rect +
                         " /F 4 /P 3 0 R >>");
    }
    const std::string draw = "0.9 g 10 10 20 20 re f\n";
    bodies.push_back("<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw + "endstream");
    std::string doc = classic_pdf(bodies);

    // Signed the way any signer does: byte ranges around /Contents, the CMS
    // over their digest written into it.
    const std::size_t c = doc.find("/Contents <0") + 10, e = doc.find('>', c) + 1;
    // c is at the opening < and e just past the closing >, so the brackets and all between them
    // stay unsigned. With c 1000, e 5000 and 6000 bytes in all, the range is [0 1000 5000 1000].
    std::string range = "[0 " + std::to_string(c) + " " + std::to_string(e) + " " + std::to_string(doc.size() - e) + "]";
    // Padding to the placeholder's length keeps every later byte in place. Otherwise c, e and the
    // cross-reference offsets would be wrong.
    range.resize(signing::pdf::kByteRangePlaceholder.size(), ' ');
    doc.replace(doc.find(signing::pdf::kByteRangePlaceholder), range.size(), range);
    // Hashed only after the range is written, because the range itself lies within the signed
    // bytes.
    signing::Sha256 sha;
    sha.update(util::as_bytes(std::string_view(doc).substr(0, c)));
    sha.update(util::as_bytes(std::string_view(doc).substr(e)));
    signing::pdf::Digest digest{};
    const util::Bytes hash = sha.finish();
    std::copy(hash.begin(), hash.end(), digest.begin());
    auto cms = user_cms()(digest);
    EXPECT_TRUE(cms) << (cms ? "" : cms.error());
    if (cms) {
        // The CMS goes into the gap the digest left out, so writing it does not change what was
        // signed. A span cannot grow, so the CMS has to fit the room kept for it.
        EXPECT_TRUE(signing::pdf::embed_cms(std::span<char>(doc.data(), doc.size()), c, *cms));
    }
    return doc;
}

}  // namespace pdftest
