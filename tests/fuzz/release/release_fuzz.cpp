// The update server's release document, and its version against ours.
#include "fuzz_support.hpp"
#include "updater/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto ours = updater::parse_version("3.0.5").value();
    auto release = updater::parse_release(fuzz::text(data, size), "linux-x86_64");
    // An input that is no release document is tried as a bare version, so the comparison below is
    // reached both ways.
    auto version = updater::parse_version(release ? std::string_view(release->version) : fuzz::text(data, size));
    // Swapping the sides must flip the sign: 1 one way means -1 the other.
    if (version && updater::compare(*version, ours) != -updater::compare(ours, *version)) __builtin_trap();
    return 0;
}
