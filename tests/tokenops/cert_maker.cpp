/*
 * Builds a signed X.509 certificate from a CertSpec and returns its DER. make_cert lets fill write
 * the names and set_time the validity, then signs last, because the signature covers the fields
 * set before it. A refused name entry, time text or signature throws std::runtime_error.
 */
#include "cert_maker.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace kktest {
namespace {

// Position -1 with set 0 appends an entry as its own RDN, so the name keeps the vector's order.
void fill(X509_NAME* name, const std::vector<NameEntry>& entries) {
    for (const auto& e : entries)
        if (!X509_NAME_add_entry_by_txt(name, e.type.c_str(), e.asn1_type,
                                        reinterpret_cast<const unsigned char*>(e.bytes.data()),
                                        static_cast<int>(e.bytes.size()), -1, 0))
            throw std::runtime_error("name entry " + e.type);
}

void set_time(ASN1_TIME* (*get)(const X509*), X509* cert, const std::string& text) {
    if (!ASN1_TIME_set_string(get(cert), text.c_str())) throw std::runtime_error("time " + text);
}

}  // namespace

util::Bytes make_cert(const CertSpec& spec) {
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), X509_VERSION_3);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
        BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr), BN_free);
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    fill(X509_get_subject_name(cert.get()), spec.subject);
    // With no issuer given the subject is repeated, which makes the certificate self-issued.
    fill(X509_get_issuer_name(cert.get()), spec.issuer.empty() ? spec.subject : spec.issuer);
    set_time(X509_getm_notBefore, cert.get(), spec.not_before);
    set_time(X509_getm_notAfter, cert.get(), spec.not_after);
    X509_set_pubkey(cert.get(), key);
    if (!X509_sign(cert.get(), key, EVP_sha256())) throw std::runtime_error("sign");
    // Starting from null makes i2d_X509 allocate the buffer, which is freed after the copy.
    unsigned char* out = nullptr;
    int n = i2d_X509(cert.get(), &out);
    util::Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

}  // namespace kktest
