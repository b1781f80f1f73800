#pragma once
// Owning handles for OpenSSL objects, shared by every module that decodes
// certificates, CRLs, OCSP answers or keys.
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace util {

template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
    void operator()(T* p) const { Free(p); }
};

template <class T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<T, Free>>;

using X509Ptr = OpenSslPtr<X509, X509_free>;
using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;

// The object identifier in dotted form ("2.5.4.3"), however many arcs it has;
// empty when OpenSSL cannot write it.
inline std::string dotted_oid(const ASN1_OBJECT* obj) {
    int n = OBJ_obj2txt(nullptr, 0, obj, 1);
    if (n <= 0) return {};
    std::string dotted(static_cast<std::size_t>(n) + 1, '\0');
    OBJ_obj2txt(dotted.data(), n + 1, obj, 1);
    dotted.resize(static_cast<std::size_t>(n));
    return dotted;
}

}  // namespace util
