/*
 * Assembles CMS signatures from the inside out: the SignerInfo goes into a SignedData, and that
 * into the outer ContentInfo. Both public builders share one assembler and differ in the signature
 * algorithm they name and in whether signed attributes are present. For a signature with
 * attributes the order is fixed: build the attributes, have the signer sign them, read the issuer
 * and serial from its certificate, check the signature, and only then assemble. A failure at any
 * step returns before there is output to write.
 */
#include "signing/cms.hpp"

#include <algorithm>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "signing/digest.hpp"
#include "signing/openssl_util.hpp"
#include "util/certificate.hpp"
#include "util/der_writer.hpp"

namespace signing {

namespace der = util::der;

namespace {

constexpr std::string_view kOidData = "1.2.840.113549.1.7.1";
constexpr std::string_view kOidSignedData = "1.2.840.113549.1.7.2";
constexpr std::string_view kOidContentType = "1.2.840.113549.1.9.3";
constexpr std::string_view kOidMessageDigest = "1.2.840.113549.1.9.4";
constexpr std::string_view kOidSigningTime = "1.2.840.113549.1.9.5";
constexpr std::string_view kOidSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";
constexpr std::string_view kOidRsaEncryption = "1.2.840.113549.1.1.1";
constexpr std::string_view kOidSha256WithRsa = "1.2.840.113549.1.1.11";

// The value, already DER, is wrapped in a SET of one member, so there is nothing to sort inside
// it.
Bytes attribute(std::string_view type, ByteView value) {
    return der::sequence({der::oid(type), der::tlv(der::kSet, value)});
}

// The parameters are an explicit NULL (05 00), not left out. For SHA-256 that makes 11 bytes of
// OID and 2 of NULL, the 0D in the sequence's header.
Bytes algorithm_with_null(std::string_view oid) { return der::sequence({der::oid(oid), der::null()}); }

// Everything but the optional signedAttrs is common to both shapes.
Bytes build_pkcs7(ByteView certificate, ByteView issuer, ByteView serial, ByteView signed_attrs,
                  std::string_view signature_algorithm, ByteView signature, const std::vector<Bytes>& chain) {
    const Bytes sha256_id = sha256_algorithm_id();

    // The certificates are whole DER elements and are joined without a separator, the signer's
    // first and then the chain in the order given.
    Bytes certs(certificate.begin(), certificate.end());
    for (const auto& c : chain) certs.insert(certs.end(), c.begin(), c.end());

    // `issuer`, `serial` and `signed_attrs` go in as finished DER and must not be wrapped again.
    // An empty `signed_attrs` adds no bytes, which is how the optional field is left out.
    Bytes signer_info = der::sequence({
        der::integer(1),
        der::sequence({issuer, serial}),
        sha256_id,
        signed_attrs,
        algorithm_with_null(signature_algorithm),
        der::octet_string(signature),
    });
    Bytes signed_data = der::sequence({
        der::integer(1),
        der::tlv(der::kSet, sha256_id),
        der::sequence({der::oid(kOidData)}),
        der::implicit_constructed(0, certs),
        der::tlv(der::kSet, signer_info),
    });
    return der::sequence({der::oid(kOidSignedData), der::explicit_tag(0, signed_data)});
}

}  // namespace

Bytes der_tlv(std::uint8_t tag, ByteView content) { return der::tlv(tag, content); }

Bytes sha256_algorithm_id() { return algorithm_with_null("2.16.840.1.101.3.4.2.1"); }

SignedAttrs build_signed_attrs(ByteView digest, std::string_view signing_time, ByteView certificate) {
    Bytes cert_hash = sha256(certificate);
    // With a 32-byte digest and a 13-character time these come to 26, 30, 49 and 57 bytes. Their
    // second bytes, the lengths 18, 1C, 2F and 37 in hex, decide the sort below. The joined
    // content is 162 bytes, so the SET starts 31 81 A2.
    std::vector<Bytes> attrs{
        attribute(kOidContentType, der::oid(kOidData)),
        attribute(kOidSigningTime, der::utc_time(signing_time)),
        attribute(kOidMessageDigest, der::octet_string(digest)),
        // SigningCertificateV2 { certs: [ ESSCertIDv2 { certHash } ] }: the hash
        // algorithm is SHA-256, the default, so it is left out.
        attribute(kOidSigningCertificateV2, der::sequence({der::sequence({der::sequence({der::octet_string(cert_hash)})})})),
    };
    // DER orders a SET OF by the members' encodings, byte by byte, a prefix first
    // (std::vector's lexicographic order is exactly that).
    std::sort(attrs.begin(), attrs.end());
    Bytes content;
    for (const auto& a : attrs) content.insert(content.end(), a.begin(), a.end());
    // The two forms differ in the first byte alone. Both must come from the same sorted content,
    // or the signature would not cover the attributes as embedded.
    return {der::tlv(der::kSet, content), der::implicit_constructed(0, content)};
}

Bytes build_pkcs7_detached(ByteView certificate, ByteView issuer, ByteView serial, ByteView signature,
                           const std::vector<Bytes>& chain) {
    return build_pkcs7(certificate, issuer, serial, {}, kOidSha256WithRsa, signature, chain);
}

Bytes build_pkcs7_with_attrs(ByteView certificate, ByteView issuer, ByteView serial, ByteView signed_attrs,
                             ByteView signature, const std::vector<Bytes>& chain) {
    return build_pkcs7(certificate, issuer, serial, signed_attrs, kOidRsaEncryption, signature, chain);
}

std::expected<IssuerSerial, CertFieldError> issuer_and_serial(ByteView certificate) {
    auto x509 = util::decode_certificate(certificate);
    if (!x509) return std::unexpected(CertFieldError{CertFieldError::kParse, x509.error()});
    IssuerSerial out;
    unsigned char* buf = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer and leaves `buf` at its start; the caller
    // copies the bytes and frees it.
    int n = i2d_X509_NAME(X509_get_issuer_name(x509->get()), &buf);
    if (n <= 0) return std::unexpected(CertFieldError{CertFieldError::kIssuer, ossl::last_error()});
    out.issuer.assign(buf, buf + n);
    OPENSSL_free(buf);
    // Without this reset the next call would write into the freed buffer instead of allocating a
    // new one.
    buf = nullptr;
    n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x509->get()), &buf);
    if (n <= 0) return std::unexpected(CertFieldError{CertFieldError::kSerial, ossl::last_error()});
    out.serial.assign(buf, buf + n);
    OPENSSL_free(buf);
    return out;
}

util::Status check_signature(ByteView certificate, ByteView digest, ByteView signature) {
    auto x509 = util::decode_certificate(certificate);
    if (!x509) return util::fail(x509.error());
    auto ok = ossl::verify_rsa_sha256_digest(X509_get0_pubkey(x509->get()), digest, signature);
    if (!ok) return util::fail(std::string(kWrongKeyText));
    return {};
}

util::Result<Bytes> sign_digest_with_attrs(Signer& signer, ByteView content_digest,
                                           std::string_view signing_time, const std::vector<Bytes>& chain) {
    ByteView cert = signer.certificate();
    SignedAttrs attrs = build_signed_attrs(content_digest, signing_time, cert);
    // The signer gets the attributes themselves, not their hash and not the content digest, which
    // is only a value inside them. The check below therefore hashes the same SET form.
    auto signature = signer.sign(attrs.set_form);
    if (!signature) return util::fail(signature.error());
    auto ids = issuer_and_serial(cert);
    if (!ids) return util::fail(ids.error().text);
    if (auto ok = check_signature(cert, sha256(attrs.set_form), *signature); !ok) return util::fail(ok.error());
    return build_pkcs7_with_attrs(cert, ids->issuer, ids->serial, attrs.context_form, *signature, chain);
}

}  // namespace signing
