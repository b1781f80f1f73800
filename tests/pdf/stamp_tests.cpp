/*
 * Checks how a picture gets stamped onto a PDF page, from placement arithmetic to compressed
 * bytes. The geometry tests give page boxes and fractional placements to stamp_geometry and
 * compare the rectangle and drawing operators it returns. The page test writes small PDFs to disk
 * and reads boxes and rotations back through QPDF. The image tests cover colour spreading,
 * decoding and zlib packing. No state is shared between the tests.
 */
#include "signing/pdf/stamp.hpp"

#include <zlib.h>

#include <array>
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include "pdf_fixtures.hpp"

using namespace signing::pdf;

namespace {

// nx, ny and nw are fractions of the visible page, ny counting down from its top; an empty nh
// means that no height is given.
Placement at(double nx, double ny, double nw, std::optional<double> nh) { return {nx, ny, nw, nh, "all"}; }

// Text after the last newline is dropped, so the drawing has to end its final operator with a
// newline too.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

}  // namespace

TEST(StampGeometry, FitsThePictureInTheBoxOnTheVisiblePage) {
    const PageBox a4{0, 0, 595, 842};
    // rect is left, bottom, right, top in page space. For the default case the left edge is 0.65 *
    // 595 = 386.75, the width 0.22 * 595 = 130.9 and the top edge 842 * (1 - 0.8) = 168.4. A
    // square of 130.9 fits below that edge, so it rests at 0.
    struct Case {
        const char* what;
        PageBox box;
        int rotation;
        Placement placement;
        std::uint32_t w, h;
        std::array<double, 4> rect;
    };
    // The aspect ratio is kept, so the tighter side of the box decides the size. With nw 2 the
    // width is cut to 595, and half of the spare 842 - 595 = 247 goes below: 123.5. With nx 0.9
    // the picture would run from 535.5 to 619.7, so it moves left to end at 595.
    const Case cases[] = {
        // No height: the picture sits at the bottom of the room below its top edge.
        {"default A4", a4, 0, at(0.65, 0.8, 0.22, {}), 100, 100, {386.75, 0, 386.75 + 130.9, 130.9}},
        // A height centres it in the box 84.2 .. 168.4.
        {"with nh", a4, 0, at(0.65, 0.8, 0.22, 0.1), 100, 100, {386.75, 84.2, 386.75 + 84.2, 168.4}},
        {"nw 2 clamps to the page", a4, 0, at(0, 0, 2, 1), 100, 100, {0, 123.5, 595, 718.5}},
        {"kept on the page", a4, 0, at(0.9, 0, 0.5, 0.1), 100, 100, {595 - 84.2, 842 - 84.2, 595, 842}},
        // Rotated 90: the visible page is 842 wide; nx 0 ny 0 nh 0.2 is the
        // visible top-left, which is the page's own bottom-left corner.
        {"rotate 90", a4, 90, at(0, 0, 0.5, 0.2), 100, 50, {0, 0, 119, 238}},
        {"box offset", {100, 50, 595, 842}, 0, at(0, 0.8, 0.22, {}), 100, 100, {100, 50, 230.9, 180.9}},
    };
    for (const auto& c : cases) {
        StampGeometry g = stamp_geometry(c.box, c.rotation, c.placement, c.w, c.h, "KavrelStamp9");
        for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(g.rect[i], c.rect[i], 1e-6) << c.what << " [" << i << "]";
    }
}

TEST(StampGeometry, DrawingTextMapsVisibleToPageSpace) {
    // On the visible 842 x 595 page the picture is 238 x 119 with its lower edge at 595 - 119 =
    // 476. PDF applies the last cm first: scale and move, then the turn, which maps (x, y) to (595
    // - y, x). The corners (0, 476) and (238, 595) land on (119, 0) and (0, 238).
    StampGeometry g = stamp_geometry({0, 0, 595, 842}, 90, at(0, 0, 0.5, 0.2), 100, 50, "KavrelStamp41");
    EXPECT_THAT(lines(g.drawing),
                testing::ElementsAre("q", "1 0 0 1 0.0000 0.0000 cm",
                                     "0.0000 1.0000 -1.0000 0.0000 595.0000 0.0000 cm",
                                     "238.0000 0 0 119.0000 0.0000 476.0000 cm", "/KavrelStamp41 Do", "Q"));
    // The rectangle is dh wide and dw high on a page turned by 90 degrees.
    EXPECT_NEAR(g.rect[2] - g.rect[0], 119.0, 1e-9);
    EXPECT_NEAR(g.rect[3] - g.rect[1], 238.0, 1e-9);
}

TEST(StampPage, FindsBoxAndRotationThroughParents) {
    // An object's number is its position in this list counted from 1, so inserting an entry shifts
    // the later references and the numbers looked up below.
    kktest::TempDir dir;
    // Page 3 inherits from the tree; page 4 has its own reversed box and /Rotate -90.
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R 8 0 R] /Count 5 /MediaBox [0 0 612 792] /Rotate 180 >>",
        "<< /Type /Page /Parent 2 0 R >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [612 792 10 20] /Rotate -90 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox 7 0 R /Rotate 90.9 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 (x) 100] /Rotate 45 >>",
        "[0 0 1 1]",
        "<< /Type /Page /Parent 2 0 R /Rotate -100000000000000000000000000.0 >>",
    };
    kktest::write_file(dir / "a.pdf", pdftest::classic_pdf(objs));
    QPDF pdf;
    pdf.processFile((dir / "a.pdf").c_str());
    auto box = [&](int n) {
        PageBox b = find_page_box(pdf, QPDFObjGen(n, 0));
        return std::array<double, 4>{b.left, b.bottom, b.width, b.height};
    };
    EXPECT_EQ(box(3), (std::array<double, 4>{0, 0, 612, 792}));
    // The corners are sorted first: 612 - 10 = 602 and 792 - 20 = 772.
    EXPECT_EQ(box(4), (std::array<double, 4>{10, 20, 602, 772}));
    EXPECT_EQ(box(5), (std::array<double, 4>{0, 0, 1, 1}));      // a referenced box counts
    EXPECT_EQ(box(6), (std::array<double, 4>{0, 0, 612, 792}));  // an empty box does not: inherited
    EXPECT_EQ(find_page_rotation(pdf, QPDFObjGen(3, 0)), 180);
    EXPECT_EQ(find_page_rotation(pdf, QPDFObjGen(4, 0)), 270);
    // A fraction is cut off, 90.9 to 90. A value that is no multiple of 90, such as 45 on page 6,
    // gives 0 and not the inherited 180.
    EXPECT_EQ(find_page_rotation(pdf, QPDFObjGen(5, 0)), 90);
    EXPECT_EQ(find_page_rotation(pdf, QPDFObjGen(6, 0)), 0);
    EXPECT_EQ(find_page_rotation(pdf, QPDFObjGen(8, 0)), 0);  // beyond the integers: saturated, not wrapped

    kktest::write_file(dir / "b.pdf", pdftest::classic_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                                            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                                            "<< /Type /Page /Parent 2 0 R >>"}));
    // With no MediaBox on the page or its parent, the box falls back to 595 x 842.
    QPDF bare;
    bare.processFile((dir / "b.pdf").c_str());
    PageBox b = find_page_box(bare, QPDFObjGen(3, 0));
    EXPECT_EQ((std::array<double, 4>{b.left, b.bottom, b.width, b.height}), (std::array<double, 4>{0, 0, 595, 842}));
}

TEST(StampImage, SpreadsColourEightRingsIntoTransparentPixels) {
    // A 21x21 transparent black picture with one opaque pixel in its centre.
    RgbaImage img{21, 21, util::Bytes(21 * 21 * 4, 0)};
    auto px = [&](int x, int y) { return &img.rgba[static_cast<std::size_t>(y * 21 + x) * 4]; };
    px(10, 10)[0] = 200, px(10, 10)[1] = 100, px(10, 10)[2] = 51, px(10, 10)[3] = 255;
    spread_colour(img);
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 21; ++x) {
            const int ring = std::max(std::abs(x - 10), std::abs(y - 10));
            const bool coloured = ring <= 8;
            EXPECT_EQ(px(x, y)[0], coloured ? 200 : 0) << x << "," << y;
            EXPECT_EQ(px(x, y)[2], coloured ? 51 : 0) << x << "," << y;
            EXPECT_EQ(px(x, y)[3], ring == 0 ? 255 : 0) << "alpha unchanged at " << x << "," << y;
        }

    // Averages of the known neighbours, rounded down.
    RgbaImage row{3, 1, {10, 20, 30, 255, 0, 0, 0, 0, 21, 40, 61, 128}};
    // (10 + 21) / 2 gives 15 and (30 + 61) / 2 gives 45. The neighbour with alpha 128 counts as
    // much as the one with 255.
    spread_colour(row);
    EXPECT_EQ((std::vector<int>{row.rgba[4], row.rgba[5], row.rgba[6], row.rgba[7]}),
              (std::vector<int>{15, 30, 45, 0}));
}

TEST(StampImage, DecodesPngAndJpegAndRefusesOversizedHeaders) {
    auto png = decode_stamp_image(pdftest::png(3, 2, 1, 2, 3, 4));
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(png->width, 3u);
    EXPECT_EQ((std::vector<int>(png->rgba.begin(), png->rgba.begin() + 4)), (std::vector<int>{1, 2, 3, 4}));
    auto jpg = decode_stamp_image(pdftest::jpeg(8, 5));
    ASSERT_TRUE(jpg) << jpg.error();
    EXPECT_EQ(jpg->height, 5u);
    EXPECT_EQ(jpg->rgba[3], 255);
    // A CMYK JPEG as ImageMagick writes it (Adobe marker, inverted channels)
    // comes back in its RGB colour.
    kktest::TempDir dir;
    kktest::run_ok({"convert", "-size", "16x16", "xc:rgb(200,50,30)", "-colorspace", "CMYK",
                    (dir / "cmyk.jpg").string()});
    auto cmyk = decode_stamp_image(kktest::read_bytes(dir / "cmyk.jpg"));
    ASSERT_TRUE(cmyk) << cmyk.error();
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(cmyk->rgba[static_cast<std::size_t>(c)], (std::array{200, 50, 30}[c]), 3);
    EXPECT_EQ(cmyk->rgba[3], 255);
    // A 16-bit PNG that states no gamma keeps its colour on the way to 8 bits.
    kktest::run_ok({"convert", "-size", "4x4", "xc:rgb(128,60,30)", "-depth", "16", "-define",
                    "png:exclude-chunks=gAMA,sRGB,cHRM,bKGD,date", "png48:" + (dir / "deep.png").string()});
    auto deep = decode_stamp_image(kktest::read_bytes(dir / "deep.png"));
    ASSERT_TRUE(deep) << deep.error();
    EXPECT_EQ((std::vector<int>(deep->rgba.begin(), deep->rgba.begin() + 4)), (std::vector<int>{128, 60, 30, 255}));

    // Headers claiming 10000 x 5000 pixels: refused before any pixel is decoded.
    util::Bytes big_png = pdftest::png(1, 1, 0, 0, 0);
    // Big-endian 0x2710 is 10000 and 0x1388 is 5000. They go to offset 16, behind the 8-byte
    // signature, the chunk length and the chunk type.
    const std::uint8_t dims[] = {0, 0, 0x27, 0x10, 0, 0, 0x13, 0x88};
    std::copy(dims, dims + 8, big_png.begin() + 16);
    // The IHDR checksum covers 4 type bytes and 13 data bytes. It is renewed so that the size, not
    // a checksum mismatch, causes the refusal.
    const uLong crc = crc32(0, big_png.data() + 12, 17);
    for (int i = 0; i < 4; ++i) big_png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    util::Bytes big_jpg = pdftest::jpeg(8, 8);
    for (std::size_t i = 2; i + 9 < big_jpg.size(); ++i)
        if (big_jpg[i] == 0xFF && big_jpg[i + 1] == 0xC0) {  // SOF0: height then width
            big_jpg[i + 5] = 0x13, big_jpg[i + 6] = 0x88, big_jpg[i + 7] = 0x27, big_jpg[i + 8] = 0x10;
            break;
        }
    for (const auto& bytes : {big_png, big_jpg}) {
        auto r = decode_stamp_image(bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "image of 10000x5000 pixels exceeds the limit of 40000000 pixels");
    }
    EXPECT_FALSE(decode_stamp_image(util::as_bytes("GIF89a....")));
}

TEST(StampImage, DeflateMakesAZlibStream) {
    std::string text(10000, 'k');
    auto packed = deflate(util::as_bytes(text));
    ASSERT_TRUE(packed);
    EXPECT_LT(packed->size(), 200u);
    std::string back(text.size(), '\0');
    // len carries the buffer size in and the unpacked size out. uncompress expects the zlib header
    // and checksum, so a raw deflate stream would fail here.
    uLongf len = back.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &len, packed->data(), packed->size()), Z_OK);
    EXPECT_EQ(back, text);
}
