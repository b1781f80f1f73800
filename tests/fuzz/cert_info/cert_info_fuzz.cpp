// A certificate from a token: decoded, described, and its record written
// and read back unchanged.
#include "fuzz_support.hpp"
#include "pkcs11/cert_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto info = pkcs11::cert_info_from_der(7, util::Bytes(data, data + size), util::Bytes{1, 2});
    if (!info) return 0;
    auto back = pkcs11::cert_info_from_json_text(pkcs11::to_json(*info).dump());
    if (!back || *back != *info) __builtin_trap();
    return 0;
}
