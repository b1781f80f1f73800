// A CRL of the fixture CA as it comes back from the cache. The leaf's
// distribution point is a closed loopback port, so an unusable CRL costs a
// refused connection, never real traffic.
#include "fuzz_support.hpp"
#include "revocation/crl.hpp"
#include "util/certificate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto ca = util::decode_certificate(fuzz::fixture("ca.der")).value();
    static const auto leaf = util::decode_certificate(fuzz::fixture("leaf.der")).value();
    static const auto url = revocation::crl_url(leaf.get()).value();
    revocation::CheckOptions options;
    options.crl_cache_dir = fuzz::scratch_dir();
    options.crl_timeout = std::chrono::milliseconds(200);
    fuzz::scratch_file(revocation::crl_cache_name(url), fuzz::bytes(data, size));
    (void)revocation::check_crl(leaf.get(), ca.get(), options);
    return 0;
}
