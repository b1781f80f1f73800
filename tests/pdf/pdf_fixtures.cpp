#include "pdf_fixtures.hpp"

#include <png.h>
#include <stdio.h>
#include <jpeglib.h>


#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>


namespace pdftest {

std::string classic_pdf(const std::vector<std::string>& bodies, const std::string& trailer_extra) {
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R " + trailer_extra +
           ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string document(int pages, const std::string& page_extra, const std::string& catalog_extra,
                     const std::vector<std::string>& extra_objects) {
    // 1 catalog, 2 page tree, 3.. pages, then one shared content stream.
    const int content = 3 + pages + static_cast<int>(extra_objects.size());
    std::vector<std::string> bodies;
    bodies.push_back("<< /Type /Catalog /Pages 2 0 R " + catalog_extra + ">>");
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(3 + i) + " 0 R ";
    bodies.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                     " /MediaBox [0 0 612 792] >>");
    for (int i = 0; i < pages; ++i)
        bodies.push_back("<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(content) + " 0 R " +
                         page_extra + ">>");
    for (const auto& o : extra_objects) bodies.push_back(o);
    const std::string draw = "0.9 g 10 10 20 20 re f\n";
    bodies.push_back("<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw + "endstream");
    return classic_pdf(bodies);
}

util::Bytes png(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                std::uint8_t alpha) {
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
    jpeg_mem_dest(&info, &mem, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<std::uint8_t> row(std::size_t{width} * 3, 200);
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
    static auto signer = kktest::pki_signer();
    return signing::pdf::pades_cms(signer, kktest::Pki::shared().trusted_cas());
}

fs::path sign_ok(const fs::path& input, const fs::path& output, std::optional<util::Bytes> stamp,
                 std::optional<signing::pdf::Placement> placement) {
    auto r = signing::pdf::sign_pdf_with({input, std::move(stamp), std::move(placement), output}, user_cms());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return output;
}

const fs::path& nss_db() {
    static kktest::TempDir dir;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string db = "sql:" + dir.path().string();
        kktest::run_ok({"certutil", "-N", "-d", db, "--empty-password"});
        const auto& pki = kktest::Pki::shared();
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
    r.text = kktest::run({"pdfsig", "-nssdir", "sql:" + nss_db().string(), pdf.string()}).output;
    std::istringstream in(r.text);
    std::string line;
    bool last_total = false;
    while (std::getline(in, line)) {
        if (line.rfind("Signature #", 0) == 0) ++r.signatures, last_total = false;
        if (line.find("Signature is Valid.") != std::string::npos) ++r.valid;
        if (line.find("Certificate is Trusted.") != std::string::npos) ++r.trusted;
        if (line.find("Total document signed") != std::string::npos) last_total = true;
    }
    r.last_covers_all = last_total;
    return r;
}

kktest::CommandResult qpdf_check(const fs::path& pdf) { return kktest::run({"qpdf", "--check", pdf.string()}); }

Raster render_page(const fs::path& pdf, int page) {
    kktest::TempDir dir;
    const std::string n = std::to_string(page);
    kktest::run_ok({"pdftoppm", "-cropbox", "-r", "72", "-f", n, "-l", n, "-singlefile", pdf.string(), (dir / "page").string()});
    std::string data = kktest::read_file(dir / "page.ppm");
    Raster r;
    std::istringstream in(data);
    std::string magic;
    int maxval = 0;
    in >> magic >> r.width >> r.height >> maxval;
    in.get();
    r.rgb.assign(data.begin() + in.tellg(), data.end());
    EXPECT_EQ(r.rgb.size(), static_cast<std::size_t>(r.width) * r.height * 3);
    return r;
}

}  // namespace pdftest
