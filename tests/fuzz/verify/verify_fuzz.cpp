// A detached signature from outside, checked against the fixed signed file.
#include "fuzz_support.hpp"
#include "signing/verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto file = fuzz::fixture_path("signed.txt");
    auto signature = fuzz::scratch_file("input.p7s", fuzz::bytes(data, size));
    auto verdict = signing::verify_file(file, signature);
    if (verdict && !*verdict) __builtin_trap();  // true or an error text, never false
    return 0;
}
