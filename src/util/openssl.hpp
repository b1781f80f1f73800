#pragma once
// Owning handles for OpenSSL objects, shared by every module that decodes
// certificates, CRLs, OCSP answers or keys.
#include <memory>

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

}  // namespace util
