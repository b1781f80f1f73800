// The DER reader walks untrusted CMS: every element it answers must lie
// inside the data, so descend into each and walk all of its members.
#include "fuzz_support.hpp"
#include "signing/der_reader.hpp"

namespace {

void walk(std::span<const std::uint8_t> data, int depth) {
    if (depth > 8 || data.empty()) return;
    std::size_t pos = 0;
    while (pos < data.size()) {
        auto content = signing::read_der_header(data, pos, data[pos]);
        if (!content) return;
        if (data.data() > content->data() || content->data() + content->size() > data.data() + data.size())
            __builtin_trap();
        walk(*content, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    walk(fuzz::bytes(data, size), 0);
    return 0;
}
