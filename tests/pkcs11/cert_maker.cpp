/*
 * Produces DER certificates for tests by two routes. make_cert fills an X509 object with the help
 * of fill and set_time, signs it and encodes it. genconf_cert writes a config and lets the openssl
 * command encode it without building an X509 object, and retag can then patch a tag in finished
 * bytes.
 */
#include "cert_maker.hpp"

#include <memory>
#include <algorithm>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "test_support.hpp"

namespace kktest {
namespace {

// A V_ASN1_* type stores the bytes unconverted, and the explicit length lets zero bytes through.
// With -1 and 0 each entry is appended as an RDN of its own, which keeps the list order.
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
    // Generated on the first call and reused by later ones, as making an RSA key is slow.
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), X509_VERSION_3);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
        BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr), BN_free);
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    fill(X509_get_subject_name(cert.get()), spec.subject);
    fill(X509_get_issuer_name(cert.get()), spec.issuer.empty() ? spec.subject : spec.issuer);
    set_time(X509_getm_notBefore, cert.get(), spec.not_before);
    set_time(X509_getm_notAfter, cert.get(), spec.not_after);
    X509_set_pubkey(cert.get(), key);
    // Signing has to follow the setters, because the signature covers the fields they fill.
    if (!X509_sign(cert.get(), key, EVP_sha256())) throw std::runtime_error("sign");
    // Given a null pointer, i2d_X509 allocates the buffer itself; it is copied and then released
    // with OPENSSL_free.
    unsigned char* out = nullptr;
    int n = i2d_X509(cert.get(), &out);
    util::Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

util::Bytes genconf_cert(const std::string& sections) {
    TempDir dir;
    // The caller's text comes last, so it must begin with a section header, or its first lines
    // would fall into [validity].
    write_file(dir / "cert.cnf",
               "asn1=SEQUENCE:cert\n"
               "[cert]\ntbs=SEQUENCE:tbs\nalg=SEQUENCE:sig_alg\nsig=FORMAT:HEX,BITSTRING:00\n"
               "[sig_alg]\noid=OID:sha256WithRSAEncryption\nnull=NULL\n"
               "[tbs]\nversion=EXPLICIT:0,INTEGER:2\nserial=INTEGER:0x0A1B\nalg=SEQUENCE:sig_alg\n"
               "issuer=SEQUENCE:issuer\nvalidity=SEQUENCE:validity\nsubject=SEQUENCE:subject\n"
               "spki=SEQUENCE:spki\n"
               "[issuer]\nrdn=SET:issuer_rdn\n[issuer_rdn]\natv=SEQUENCE:issuer_cn\n"
               "[issuer_cn]\ntype=OID:commonName\nvalue=UTF8String:Issuer CA\n"
               "[validity]\nfrom=UTCTIME:260101000000Z\nto=GENTIME:20360101000000Z\n" +
                   sections);
    run_ok({"openssl", "asn1parse", "-genconf", (dir / "cert.cnf").string(), "-noout", "-out",
            (dir / "cert.der").string()});
    return read_bytes(dir / "cert.der");
}

void retag(util::Bytes& der, const util::Bytes& length_and_content, std::uint8_t tag) {
    auto at = std::search(der.begin(), der.end(), length_and_content.begin(), length_and_content.end());
    // The tag is the byte before the match, so a match at the very start has no tag to change.
    if (at == der.end() || at == der.begin()) throw std::runtime_error("retag: content not found");
    *(at - 1) = tag;
}

}  // namespace kktest
