// A placement from a page, and the pages its text selects.
#include "fuzz_support.hpp"
#include "signing/pdf/placement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto placement = signing::pdf::placement_from_json_text(fuzz::text(data, size));
    if (!placement) return 0;
    for (std::size_t pages : {0, 1, 7}) {
        for (std::size_t index : signing::pdf::select_pages(placement->page, pages))
            if (index >= pages) __builtin_trap();
    }
    return 0;
}
