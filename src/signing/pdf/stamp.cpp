/*
 * Turns a PNG or JPEG picture into PDF objects and works out where a page shows it. The picture is
 * decoded to RGBA, split into colour and alpha planes, compressed and added to the update as an
 * image, with a soft mask if it has transparency. That step comes first and once per picture,
 * because each appearance refers to the image by its object number. For a page, the box and
 * rotation are looked up (or a rectangle is given), stamp_geometry turns them and a placement into
 * a rectangle and drawing operators, and add_appearance wraps those in a form XObject.
 */
#include "signing/pdf/stamp.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "signing/pdf/update.hpp"

namespace signing::pdf {
namespace {

std::string too_large(std::uint64_t w, std::uint64_t h) {
    return "image of " + std::to_string(w) + "x" + std::to_string(h) + " pixels exceeds the limit of " +
           std::to_string(kMaxStampPixels) + " pixels";
}

// Both sides come from 32-bit header fields, so the 64-bit product cannot wrap. Refusing zero also
// protects stamp_geometry, which divides by the image width.
bool fits(std::uint64_t w, std::uint64_t h) { return w > 0 && h > 0 && w * h <= kMaxStampPixels; }

util::Result<RgbaImage> decode_png(std::span<const std::uint8_t> data) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // Only the header is read here, so the size limit is checked before memory for the pixels is
    // allocated.
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
        return util::fail(image.message);
    if (!fits(image.width, image.height)) {
        png_image_free(&image);
        return util::fail(too_large(image.width, image.height));
    }
    // The format must be set before PNG_IMAGE_SIZE is used: the macro derives the buffer size from
    // it, here four bytes per pixel.
    image.format = PNG_FORMAT_RGBA;
    // Without this, 16-bit samples of a file that states no gamma are taken
    // as linear light and brightened on the way to 8 bits; they are the
    // picture's ordinary (sRGB) values.
    image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    RgbaImage out{image.width, image.height, util::Bytes(PNG_IMAGE_SIZE(image))};
    // A row stride of 0 means tightly packed rows from the top, the layout RgbaImage promises. No
    // background colour is needed because the output keeps its alpha channel.
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        std::string err = image.message;
        png_image_free(&image);
        return util::fail(err);
    }
    return out;
}

// `mgr` has to stay the first member: libjpeg knows only a pointer to it, and jpeg_error_exit
// casts that pointer back to the whole struct.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that this handler does not return, and its default one ends the process. The
// text is formatted into the JpegError first, as decode_jpeg reads it after the jump.
void jpeg_error_exit(j_common_ptr info) {
    auto* err = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, err->message);
    std::longjmp(err->jump, 1);
}

// Everything that outlives a longjmp is created before setjmp and is
// trivially destructible or owned by the caller.
util::Result<RgbaImage> decode_jpeg(std::span<const std::uint8_t> data) {
    RgbaImage out;
    std::string error;
    jpeg_decompress_struct info{};
    JpegError err{};
    // Fills in every default handler, so the replacements below must come after it.
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_error_exit;
    err.mgr.output_message = [](j_common_ptr) {};
    // A warning (premature end of data, corrupt data skipped) means the
    // picture is damaged: libjpeg would go on and hand back grey filler,
    // after decoding the whole claimed size. Stop at the first one.
    err.mgr.emit_message = [](j_common_ptr info, int level) {
        // Negative levels are warnings; zero and above are trace messages, which are ignored.
        if (level < 0) jpeg_error_exit(info);
    };
    // Returns 0 on the first pass and 1 when jpeg_error_exit jumps back, from any libjpeg call
    // below. `info` starts zeroed, so destroying it works however far decoding had got.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return util::fail(err.message);
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    if (!fits(info.image_width, info.image_height)) {
        error = too_large(info.image_width, info.image_height);
        jpeg_destroy_decompress(&info);
        return util::fail(error);
    }
    // libjpeg converts CMYK to no RGB form itself: it is read as four
    // channels and turned into RGBA in place below.
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    // libjpeg itself turns YCCK into CMYK, so both arrive here as CMYK. The other colour spaces go
    // straight to RGBA with an opaque alpha. Either way a pixel takes four bytes, so one buffer
    // layout serves both.
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    out.width = info.output_width;
    out.height = info.output_height;
    out.rgba.resize(std::size_t{out.width} * out.height * 4);
    while (info.output_scanline < info.output_height) {
        // Rows are decoded straight into their final place; jpeg_read_scanlines advances
        // output_scanline, which ends the loop.
        JSAMPROW row = out.rgba.data() + std::size_t{info.output_scanline} * out.width * 4;
        jpeg_read_scanlines(&info, &row, 1);
    }
    if (cmyk) {
        // Files with an Adobe marker (Photoshop and most others) store the
        // channels inverted.
        const bool inverted = info.saw_Adobe_marker;
        for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
            std::uint8_t* px = &out.rgba[i];
            const unsigned k = inverted ? px[3] : 255u - px[3];
            // Each channel becomes its light share scaled by the light black lets through.
            // Inverted samples are that already: 200 with K 128 gives 200 * 128 / 255 = 100. Plain
            // ones are flipped first: 55 with K 127 gives the same 200 and 128. K is read before
            // the loop because its byte then becomes the alpha.
            for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>((inverted ? px[c] : 255u - px[c]) * k / 255);
            px[3] = 255;
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return out;
}

// Uses fixed notation because PDF numbers have no exponent form. A value that is not finite comes
// out as "nan" or "inf", which add_appearance searches the drawing for.
std::string fixed4(double v) {
    if (v == 0 || std::abs(v) < 0.00005) v = 0;  // no "-0.0000"
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

// `length` is the compressed size, since /Length counts the bytes stored in the stream. An `smask`
// of 0 means no mask; real object numbers start at 1.
std::string image_dict(const RgbaImage& img, const char* colour_space, int smask, std::size_t length) {
    std::string d = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(img.width) + " /Height " +
                    std::to_string(img.height) + " /ColorSpace " + colour_space +
                    " /BitsPerComponent 8 /Filter /FlateDecode";
    if (smask > 0) d += " /SMask " + std::to_string(smask) + " 0 R";
    return d + " /Length " + std::to_string(length) + " >>";
}

// The line break before "endstream" is not part of the data, so the /Length in `dict` must equal
// data.size() alone.
std::string stream_body(const std::string& dict, std::span<const std::uint8_t> data) {
    std::string body = dict + "\nstream\n";
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return body + "\nendstream";
}

double number_or_zero(QPDFObjectHandle v) { return v.isNumber() ? v.getNumericValue() : 0.0; }

// A page box array (held directly or by reference) as left, bottom, width,
// height; none when it is not an array of four numbers spanning a finite,
// non-empty area.
std::optional<PageBox> read_box(QPDFObjectHandle v) {
    if (!v.isArray() || v.getArrayNItems() < 4) return std::nullopt;
    const double x0 = number_or_zero(v.getArrayItem(0)), y0 = number_or_zero(v.getArrayItem(1));
    const double x1 = number_or_zero(v.getArrayItem(2)), y1 = number_or_zero(v.getArrayItem(3));
    // The two corners may come in either order: [595 842 0 0] gives left 0, bottom 0, width 595,
    // height 842.
    PageBox box{std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0)};
    // The right and top edges are tested too, because the sum of two finite numbers can still
    // overflow to infinity.
    for (double n : {box.left, box.bottom, box.width, box.height, box.left + box.width, box.bottom + box.height})
        if (!std::isfinite(n)) return std::nullopt;
    if (box.width <= 0 || box.height <= 0) return std::nullopt;
    return box;
}

// Walks from the page up through /Parent, at most 8 dictionaries, answering
// the first value `accept` takes.
template <class Accept>
bool find_inherited(QPDF& source, QPDFObjGen page, const char* key, Accept accept) {
    QPDFObjectHandle obj = source.getObject(page);
    // The limit also ends the walk when /Parent entries form a loop. A value that `accept`
    // refuses, including the null of a missing key, passes the question on to the parent.
    for (int i = 0; i < 8; ++i) {
        if (!obj.isDictionary()) return false;
        if (accept(obj.getKey(key))) return true;
        QPDFObjectHandle parent = obj.getKey("/Parent");
        if (!parent.isIndirect()) return false;
        obj = parent;
    }
    return false;
}

}  // namespace

util::Result<RgbaImage> decode_stamp_image(std::span<const std::uint8_t> picture) {
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The length is tested first because std::equal reads eight bytes from the picture without
    // checking its end.
    if (picture.size() >= 8 && std::equal(kPng, kPng + 8, picture.begin())) return decode_png(picture);
    if (picture.size() >= 3 && picture[0] == 0xFF && picture[1] == 0xD8 && picture[2] == 0xFF)
        return decode_jpeg(picture);
    return util::fail("the image format could not be determined (PNG or JPEG expected)");
}

// Works outwards from the visible pixels. The frontier first holds all of them, then only the ring
// filled last, since older pixels have no unfilled neighbours left.
void spread_colour(RgbaImage& image) {
    const std::int64_t w = image.width, h = image.height;
    auto at = [&](std::int64_t x, std::int64_t y) { return static_cast<std::size_t>(y * w + x); };
    std::vector<std::uint8_t> known(static_cast<std::size_t>(w * h));
    std::vector<std::size_t> frontier;
    for (std::size_t i = 0; i < known.size(); ++i) {
        known[i] = image.rgba[i * 4 + 3] != 0;
        if (known[i]) frontier.push_back(i);
    }
    // Marks pixels already filled in this pass, as one pixel usually touches several of the
    // frontier and must be computed just once.
    std::vector<std::uint8_t> taken(known.size());
    struct Fill { std::size_t index; std::uint8_t rgb[3]; };
    for (int pass = 0; pass < 8; ++pass) {
        std::vector<Fill> fills;
        for (std::size_t p : frontier) {
            std::int64_t px = static_cast<std::int64_t>(p) % w, py = static_cast<std::int64_t>(p) / w;
            for (std::int64_t qy = py - 1; qy <= py + 1; ++qy) {
                for (std::int64_t qx = px - 1; qx <= px + 1; ++qx) {
                    if (qx < 0 || qy < 0 || qx >= w || qy >= h) continue;
                    std::size_t q = at(qx, qy);
                    if (known[q] || taken[q]) continue;
                    taken[q] = 1;
                    // Average of q's neighbours known when the pass began
                    // (`known` changes only at its end).
                    unsigned sum[3] = {0, 0, 0}, count = 0;
                    for (std::int64_t ny = qy - 1; ny <= qy + 1; ++ny)
                        for (std::int64_t nx = qx - 1; nx <= qx + 1; ++nx) {
                            if (nx < 0 || ny < 0 || nx >= w || ny >= h || (nx == qx && ny == qy)) continue;
                            std::size_t n = at(nx, ny);
                            if (!known[n]) continue;
                            for (int c = 0; c < 3; ++c) sum[c] += image.rgba[n * 4 + c];
                            ++count;
                        }
                    Fill f{q, {}};
                    // `count` is at least 1, because q was reached from a frontier pixel that is
                    // itself known. Two neighbours of 200 and 101 give 301 / 2 = 150.
                    for (int c = 0; c < 3; ++c) f.rgb[c] = static_cast<std::uint8_t>(sum[c] / count);
                    fills.push_back(f);
                }
            }
        }
        // Nothing is left to fill, or the picture is wholly transparent and the frontier was empty
        // from the start.
        if (fills.empty()) break;
        frontier.clear();
        for (const Fill& f : fills) {
            // New colours are stored only after the whole ring is computed, so the result does not
            // depend on the order in which pixels were visited.
            std::copy(f.rgb, f.rgb + 3, image.rgba.begin() + static_cast<std::ptrdiff_t>(f.index * 4));
            known[f.index] = 1;
            taken[f.index] = 0;
            frontier.push_back(f.index);
        }
    }
}

util::Result<util::Bytes> deflate(std::span<const std::uint8_t> data) {
    // compressBound gives the worst case, so the output buffer is large enough even for data that
    // does not shrink. `size` carries the capacity in and the real length out.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    util::Bytes out(size);
    int rc = compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6);
    if (rc != Z_OK) return util::fail(std::string("deflate: ") + zError(rc));
    out.resize(size);
    return out;
}

PageBox find_page_box(QPDF& source, QPDFObjGen page) {
    // The default box stands when neither the page nor the ancestors searched have a usable
    // /MediaBox.
    PageBox media;
    find_inherited(source, page, "/MediaBox", [&](QPDFObjectHandle v) {
        auto box = read_box(v);
        if (box) media = *box;
        return box.has_value();
    });
    // What a viewer shows is the crop box, cut to the media box; a crop box
    // that misses the media box altogether is ignored, as viewers do.
    std::optional<PageBox> crop;
    find_inherited(source, page, "/CropBox", [&](QPDFObjectHandle v) {
        crop = read_box(v);
        return crop.has_value();
    });
    if (!crop) return media;
    // The intersection is taken edge by edge. Media [0 0 595 842] with crop [-10 100 300 900]
    // gives left 0, bottom 100, right 300, top 842, so a box 300 wide and 742 high.
    const double left = std::max(crop->left, media.left), bottom = std::max(crop->bottom, media.bottom);
    const double right = std::min(crop->left + crop->width, media.left + media.width);
    const double top = std::min(crop->bottom + crop->height, media.bottom + media.height);
    if (right <= left || top <= bottom) return media;
    return PageBox{left, bottom, right - left, top - bottom};
}

int find_page_rotation(QPDF& source, QPDFObjGen page) {
    std::int64_t rotate = 0;
    find_inherited(source, page, "/Rotate", [&](QPDFObjectHandle v) {
        // Only a missing value is looked for further up. Any other value ends the search, and one
        // that is not a number leaves the rotation at 0.
        if (v.isNull()) return false;
        if (v.isInteger()) rotate = v.getIntValue();
        else if (v.isReal()) {
            // Saturated: converting a real beyond the integer range is undefined.
            const double r = std::trunc(v.getNumericValue());
            // 2^63 is the first double above INT64_MAX, hence `>=`; -2^63 is exactly INT64_MIN and
            // still converts, hence `<`.
            rotate = r >= 0x1p63 ? INT64_MAX : r < -0x1p63 ? INT64_MIN : static_cast<std::int64_t>(r);
        }
        return true;
    });
    // C++ remainders keep the sign, so 360 is added before the second one: -90 becomes 270, and
    // 450 becomes 90. Angles that are not quarter turns then count as 0.
    int r = static_cast<int>(((rotate % 360) + 360) % 360);
    return (r == 90 || r == 180 || r == 270) ? r : 0;
}

Placement usable_placement(const Placement& given) {
    const Placement fallback = default_placement();
    Placement p = given;
    // Finiteness is tested before clamping because std::clamp would hand a NaN straight back.
    auto fraction = [](double v, double otherwise) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : otherwise; };
    p.nx = fraction(p.nx, fallback.nx);
    p.ny = fraction(p.ny, fallback.ny);
    p.nw = std::isfinite(p.nw) && p.nw > 0 ? std::min(p.nw, 1.0) : fallback.nw;
    // A height that is not finite is dropped, which stamp_geometry treats as no height given. Zero
    // and negative heights stay and are handled there.
    if (p.nh && !std::isfinite(*p.nh)) p.nh.reset();
    if (p.nh) p.nh = std::min(*p.nh, 1.0);
    return p;
}

// Works in the coordinates of the page as displayed, origin at its lower left, and converts to the
// page's own only at the end. `image_width` must not be 0.
StampGeometry stamp_geometry(const PageBox& box, int rotation, const Placement& given, std::uint32_t image_width,
                             std::uint32_t image_height, const std::string& image_name) {
    const Placement pl = usable_placement(given);
    const double W = box.width, H = box.height;
    const bool sideways = rotation == 90 || rotation == 270;
    // A quarter turn swaps the sides: a 595 x 842 box turned by 90 is seen as 842 x 595.
    const double vw = sideways ? H : W, vh = sideways ? W : H;

    const double bw = std::min(pl.nw * vw, vw);
    // `ny` runs down from the top edge while PDF coordinates run up: 0.25 on a visible height of
    // 800 puts the top at 600.
    const double top = (1 - pl.ny) * vh;
    // Without a height the box takes the room below its top edge; at the
    // very bottom (ny 1) there is none, and the picture is sized by the
    // width alone, then kept on the page below.
    const double room = top > 0 ? top : vh;
    const double bh = (pl.nh && *pl.nh > 0) ? std::min(*pl.nh * vh, vh) : room;
    // A box too tall for the space under its top edge is moved up instead of cut: top 40 with
    // height 80 gives bottom 0.
    const double bottom = std::max(top - bh, 0.0);

    const double a = static_cast<double>(image_height) / image_width;
    double dw, dh;
    // Keeps the aspect ratio by letting the tighter side decide. With a = 0.5 in a box of 200 x
    // 80, full width would need a height of 100, so the picture becomes 160 x 80.
    if (bw * a > bh) {
        dh = bh;
        dw = bh / a;
    } else {
        dw = bw;
        dh = bw * a;
    }
    double x = pl.nx * vw;
    double y = pl.nh ? bottom + (bh - dh) / 2 : bottom;
    x = std::max(x, 0.0);
    y = std::max(y, 0.0);
    // Pulls the picture back from the right and top edges. On a width of 600, a picture 200 wide
    // at x 540 moves to 400. It is no larger than the page, so this cannot push it below 0.
    x = std::min(x, std::max(vw - dw, 0.0));
    y = std::min(y, std::max(vh - dh, 0.0));

    // Visible coordinates to the page's own (before the box offset).
    std::array<double, 6> m = {1, 0, 0, 1, 0, 0};
    // Each matrix is a pure turn plus a shift that puts the displayed lower left corner where it
    // lies on the unturned page: at (W, 0) for 90, (W, H) for 180 and (0, H) for 270.
    if (rotation == 90) m = {0, 1, -1, 0, W, 0};
    if (rotation == 180) m = {-1, 0, 0, -1, W, H};
    if (rotation == 270) m = {0, -1, 1, 0, 0, H};

    StampGeometry g;
    // An image fills the unit square, and the last `cm` acts on it first: it is scaled and placed
    // in visible coordinates, then turned, then moved by the box offset. The order of the three
    // must not change.
    g.drawing = "q\n1 0 0 1 " + fixed4(box.left) + " " + fixed4(box.bottom) + " cm\n";
    for (int i = 0; i < 6; ++i) g.drawing += fixed4(m[static_cast<std::size_t>(i)]) + " ";
    g.drawing += "cm\n" + fixed4(dw) + " 0 0 " + fixed4(dh) + " " + fixed4(x) + " " + fixed4(y) + " cm\n/" +
                 image_name + " Do\nQ\n";

    double lo_x = INFINITY, lo_y = INFINITY, hi_x = -INFINITY, hi_y = -INFINITY;
    // All four corners are mapped, as a turn changes which one is lowest. With rotation 90, W 595
    // and no box offset, a 100 x 50 picture at (10, 20) gives the rectangle [525 10 575 110].
    for (auto [cx, cy] : {std::pair{x, y}, {x + dw, y}, {x, y + dh}, {x + dw, y + dh}}) {
        double px = m[0] * cx + m[2] * cy + m[4] + box.left;
        double py = m[1] * cx + m[3] * cy + m[5] + box.bottom;
        lo_x = std::min(lo_x, px), hi_x = std::max(hi_x, px);
        lo_y = std::min(lo_y, py), hi_y = std::max(hi_y, py);
    }
    g.rect = {lo_x, lo_y, hi_x, hi_y};
    return g;
}

// Uses one object number, or two with a mask; add_object throws when none is left, so room has to
// be checked beforehand.
util::Result<StampImage> add_stamp_image(UpdateDocument& update, std::span<const std::uint8_t> picture) {
    auto decoded = decode_stamp_image(picture);
    if (!decoded) return util::fail(decoded.error().context("decode stamp"));
    RgbaImage& img = *decoded;
    const std::size_t pixels = std::size_t{img.width} * img.height;
    bool transparent = false;
    for (std::size_t i = 0; i < pixels && !transparent; ++i) transparent = img.rgba[i * 4 + 3] != 255;
    // Must run before the planes are split below, so that the filled-in colours reach the RGB
    // data.
    if (transparent) spread_colour(img);

    util::Bytes rgb(pixels * 3), alpha(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        std::copy_n(img.rgba.begin() + static_cast<std::ptrdiff_t>(i * 4), 3, rgb.begin() + static_cast<std::ptrdiff_t>(i * 3));
        alpha[i] = img.rgba[i * 4 + 3];
    }
    // Releases the RGBA copy before compression to lower peak memory; the width and height stay
    // for the dictionaries.
    img.rgba = {};

    int smask = 0;
    // The mask is added first because the image's dictionary has to name its object number.
    if (transparent) {
        auto packed = deflate(alpha);
        if (!packed) return util::fail(packed.error());
        smask = update.add_object(stream_body(image_dict(img, "/DeviceGray", 0, packed->size()), *packed));
    }
    auto packed = deflate(rgb);
    if (!packed) return util::fail(packed.error());
    const int image = update.add_object(stream_body(image_dict(img, "/DeviceRGB", smask, packed->size()), *packed));
    return StampImage{image, img.width, img.height};
}

namespace {

util::Result<StampAppearance> add_appearance(UpdateDocument& update, const StampImage& image, const PageBox& box,
                                             int rotation, const Placement& placement, QPDFObjGen page) {
    // The name appears both in the drawing and in the form's /Resources, and the two must match.
    // The object number keeps the names of different pictures apart.
    const std::string name = "KavrelStamp" + std::to_string(image.object);
    StampGeometry g = stamp_geometry(box, rotation, placement, image.width, image.height, name);
    // Every number written must be a number a reader can take.
    if (!std::all_of(g.rect.begin(), g.rect.end(), [](double v) { return std::isfinite(v); }) ||
        g.drawing.find("nan") != std::string::npos || g.drawing.find("inf") != std::string::npos)
        return util::fail("stamp geometry is not finite for page " + object_label(page));
    // The drawing already uses page coordinates, so /BBox is the page rectangle itself and /Matrix
    // the identity.
    std::string dict = "<< /Type /XObject /Subtype /Form /FormType 1 /BBox [";
    for (std::size_t i = 0; i < 4; ++i) dict += (i ? " " : "") + format_real(g.rect[i]);
    dict += "] /Matrix [1.0 0.0 0.0 1.0 0.0 0.0] /Resources << /XObject << /" + name + " " +
            std::to_string(image.object) + " 0 R >> >> /Length " + std::to_string(g.drawing.size()) + " >>";
    const int appearance = update.add_object(stream_body(dict, util::as_bytes(g.drawing)));
    return StampAppearance{g.rect, page, appearance, image};
}

}  // namespace

util::Result<StampAppearance> add_stamp_on_page(UpdateDocument& update, const StampImage& image,
                                                const Placement& placement, QPDFObjGen page) {
    return add_appearance(update, image, find_page_box(update.source(), page),
                          find_page_rotation(update.source(), page), placement, page);
}

util::Result<StampAppearance> add_stamp_in_rect(UpdateDocument& update, const StampImage& image,
                                                const std::array<double, 4>& rect, int rotation, QPDFObjGen page) {
    const PageBox box{std::min(rect[0], rect[2]), std::min(rect[1], rect[3]), std::abs(rect[2] - rect[0]),
                      std::abs(rect[3] - rect[1])};
    // The box as seen on the turned page; the picture fills its height or its
    // width and is centred along the other.
    const bool sideways = rotation == 90 || rotation == 270;
    const double vw = sideways ? box.height : box.width, vh = sideways ? box.width : box.height;
    const double aspect = static_cast<double>(image.height) / image.width;
    // Repeats the fitting rule of stamp_geometry, and the two must agree for the picture to end up
    // centred.
    const double drawn_width = vw * aspect > vh ? vh / aspect : vw;
    // stamp_geometry centres vertically within a given height but starts at `nx` horizontally, so
    // the side margin is passed as a fraction. In a rectangle of 200 x 50, a picture of aspect 0.5
    // is drawn 100 wide, so nx is 50 / 200 = 0.25.
    const Placement centred{vw > 0 ? (vw - drawn_width) / 2 / vw : 0, 0, 1, 1, "1"};
    return add_appearance(update, image, box, rotation, centred, page);
}

}  // namespace signing::pdf
