#pragma once
// CMS SignedData encoder for the two shapes this application writes, built
// with util::der:
//  - a detached ".p7s": the SignerInfo carries no signed attributes and names
//    sha256WithRSAEncryption; the signature covers the file's SHA-256;
//  - the signature embedded in a PDF: the SignerInfo carries four signed
//    attributes (contentType, signingTime, messageDigest, signingCertificateV2)
//    and names rsaEncryption; the signature covers the attributes' SET form.
// Both are detached (no eContent). The builders only assemble bytes; the
// functions at the end also run the Signer and check what it returned.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signing/signer.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"

namespace signing {

using util::Bytes;
using ByteView = std::span<const std::uint8_t>;

// One DER TLV (lengths of 65536 and more get the longer standard forms).
Bytes der_tlv(std::uint8_t tag, ByteView content);

// 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00
Bytes sha256_algorithm_id();

struct SignedAttrs {
    Bytes set_form;      // tag 31: the bytes the signer signs
    Bytes context_form;  // tag A0: the same content as it stands in the SignerInfo
};

// `digest`: SHA-256 of the signed content (32 bytes); `signing_time`: the 13
// characters of a UTCTime ("YYMMDDHHMMSSZ"); `certificate`: the signer's DER.
SignedAttrs build_signed_attrs(ByteView digest, std::string_view signing_time, ByteView certificate);

// `issuer` and `serial` are the DER of the certificate's issuer Name and of its
// serialNumber INTEGER; `chain` the CA certificates above it, nearest first.
Bytes build_pkcs7_detached(ByteView certificate, ByteView issuer, ByteView serial, ByteView signature,
                           const std::vector<Bytes>& chain);
Bytes build_pkcs7_with_attrs(ByteView certificate, ByteView issuer, ByteView serial, ByteView signed_attrs,
                             ByteView signature, const std::vector<Bytes>& chain);

// The issuer Name and serialNumber of a certificate, re-encoded to DER.
struct IssuerSerial {
    Bytes issuer;
    Bytes serial;
};
struct CertFieldError {
    enum Step { kParse, kIssuer, kSerial } step;
    std::string text;  // the decoder's own text, without any prefix
};
std::expected<IssuerSerial, CertFieldError> issuer_and_serial(ByteView certificate);

// Checks an RSA PKCS#1 v1.5 signature over a SHA-256 digest with the public key
// of `certificate`. A token can hold two keys under one label, so a signature
// is checked against the certificate before anything is written with it.
util::Status check_signature(ByteView certificate, ByteView digest, ByteView signature);

// The text check_signature's callers report when the key does not match.
inline constexpr std::string_view kWrongKeyText =
    "signature check: the token's signature does not match the certificate's public key "
    "(the key used is not the certificate's)";

// The PDF signature: builds the signed attributes over `content_digest` (the
// SHA-256 of the signed byte ranges), has `signer` sign their SET form, decodes
// the signer's certificate, checks the signature against it and returns the
// CMS DER. Errors: the signer's text unchanged, the certificate decoder's text
// alone, or kWrongKeyText.
util::Result<Bytes> sign_digest_with_attrs(Signer& signer, ByteView content_digest,
                                           std::string_view signing_time, const std::vector<Bytes>& chain);

}  // namespace signing
