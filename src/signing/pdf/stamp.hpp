#pragma once
// The visible signature stamp: decoding the picture, its colour and
// transparency as PDF images, its rectangle on the page, and the appearance
// stream that draws it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>

#include "signing/pdf/placement.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"

namespace signing::pdf {

class UpdateDocument;

// Pictures larger than this are refused from their header, before decoding.
inline constexpr std::uint64_t kMaxStampPixels = 40'000'000;

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    util::Bytes rgba;  // 4 bytes per pixel, rows from the top
};

// PNG or JPEG, told apart by content. Errors are the decoder's texts.
util::Result<RgbaImage> decode_stamp_image(std::span<const std::uint8_t> picture);

// Gives fully transparent pixels near visible ones the average colour of
// their visible neighbours, ring by ring (at most 8 rings), so that scaling
// the image does not bleed dark edges. Alpha is left unchanged.
void spread_colour(RgbaImage& image);

// zlib stream at compression level 6.
util::Result<util::Bytes> deflate(std::span<const std::uint8_t> data);

struct PageBox {
    double left = 0, bottom = 0, width = 595, height = 842;
};

// The page as displayed: its /CropBox cut to its /MediaBox (each inherited
// through /Parent, held directly or by reference); a box that is not four
// numbers spanning a finite, non-empty area does not count.
PageBox find_page_box(QPDF& source, QPDFObjGen page);
int find_page_rotation(QPDF& source, QPDFObjGen page);  // 0, 90, 180 or 270

struct StampGeometry {
    std::array<double, 4> rect{};  // llx, lly, urx, ury in default user space
    std::string drawing;           // content stream of the appearance
};

// The placement with every fraction usable: clamped to the page (0 to 1),
// a width that is not positive, or any number that is not finite, replaced
// by the default placement's.
Placement usable_placement(const Placement& given);

// Never mirrored, never empty, always within the page box.
StampGeometry stamp_geometry(const PageBox& box, int rotation, const Placement& placement,
                             std::uint32_t image_width, std::uint32_t image_height,
                             const std::string& image_name);

// The stamp's picture as added to the update once, drawn by the appearance
// of every page that shows it.
struct StampImage {
    int object = 0;  // object number of the image XObject
    std::uint32_t width = 0, height = 0;
};

struct StampAppearance {
    std::array<double, 4> rect{};
    QPDFObjGen page;
    int appearance = 0;  // object number of the form XObject
    StampImage image;
};

// Adds the picture's objects (soft mask when needed, image) to the update.
// Failures: "decode stamp: {}" or the compressor's text.
util::Result<StampImage> add_stamp_image(UpdateDocument& update, std::span<const std::uint8_t> picture);

// The picture placed on a page: a new appearance stream over the image
// already in the update.
util::Result<StampAppearance> add_stamp_on_page(UpdateDocument& update, const StampImage& image,
                                                const Placement& placement, QPDFObjGen page);

// The picture as large as it fits into `rect` (default user space) and
// centred there, upright on a page turned by `rotation`: the appearance of
// a signature field the document already has.
util::Result<StampAppearance> add_stamp_in_rect(UpdateDocument& update, const StampImage& image,
                                                const std::array<double, 4>& rect, int rotation, QPDFObjGen page);

}  // namespace signing::pdf
