// Name keys of names from outside: a DER Name on its own, and the chain
// search that compares certificate names with the fixture CA's.
#include <openssl/x509.h>

#include "fuzz_support.hpp"
#include "revocation/chain.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<util::Bytes> trusted{fuzz::fixture("ca.der")};
    const unsigned char* p = data;
    if (X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(size))) {
        (void)revocation::name_key(name);
        X509_NAME_free(name);
    }
    (void)revocation::cert_chain(fuzz::bytes(data, size), trusted);
    return 0;
}
