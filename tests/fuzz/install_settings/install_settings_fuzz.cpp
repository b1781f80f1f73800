// An installation settings document; its relative file names resolve in the
// fixtures folder (which holds no "ca.pem", so naming one is an error path).
#include "config/install_settings.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::text(data, size);
    // The document may name any file; device and kernel files would only
    // make the harness hang on reads that never end.
    for (auto dir : {"/dev", "/proc", "/sys"})
        if (text.find(dir) != std::string_view::npos) return 0;
    static const auto base = fuzz::fixture_path("signed.txt").parent_path();
    (void)config::parse_settings(text, base);
    return 0;
}
