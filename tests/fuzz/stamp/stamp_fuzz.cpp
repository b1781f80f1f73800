// A stamp picture from a page: PNG or JPEG decoded to RGBA.
#include "fuzz_support.hpp"
#include "signing/pdf/stamp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto image = signing::pdf::decode_stamp_image(fuzz::bytes(data, size));
    if (image && image->rgba.size() != std::size_t{4} * image->width * image->height) __builtin_trap();
    return 0;
}
