// Records the front-end sends back: the strict JSON reader and the
// certificate record reader.
#include "fuzz_support.hpp"
#include "pkcs11/cert_info.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)util::json::parse(fuzz::text(data, size));
    (void)pkcs11::cert_info_from_json_text(fuzz::text(data, size));
    return 0;
}
