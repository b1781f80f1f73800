// A responder's answer about the fixture leaf, issued by the fixture CA.
#include <chrono>

#include "fuzz_support.hpp"
#include "revocation/ocsp.hpp"
#include "util/certificate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The fixtures are decoded on the first input only, as none of them depends on data.
    static const auto ca = util::decode_certificate(fuzz::fixture("ca.der")).value();
    static const auto leaf = util::decode_certificate(fuzz::fixture("leaf.der")).value();
    static const auto cert_id = revocation::ocsp_cert_id(leaf.get(), ca.get()).value();
    // The clock is read anew for each input, so a long run does not judge answers by its starting
    // time.
    const revocation::OcspCheckTime time{std::chrono::system_clock::now(), std::chrono::seconds(300)};
    (void)revocation::parse_ocsp(fuzz::bytes(data, size), ca.get(), cert_id, time);
    return 0;
}
