// A release signature (and a public key text) from outside, checked against
// the fixture key over the fixed signed file.
#include <string>

#include "fuzz_support.hpp"
#include "updater/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const util::Bytes key_file = fuzz::fixture("minisign.pub");
    static const auto key =
        updater::minisign::parse_public_key(std::string(key_file.begin(), key_file.end())).value();
    static const util::Bytes signed_file = fuzz::fixture("signed.txt");
    (void)updater::minisign::parse_public_key(fuzz::text(data, size));
    (void)updater::minisign::verify(key, signed_file, fuzz::text(data, size));
    return 0;
}
