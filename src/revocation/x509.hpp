#pragma once
// RAII owners for the OpenSSL objects this module decodes (certificates come
// from util::decode_certificate).
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "util/certificate.hpp"
#include "util/encoding.hpp"
#include "util/openssl.hpp"
#include "util/result.hpp"

namespace revocation {

using util::OpenSslDeleter;
using util::X509Ptr;
using X509CrlPtr = std::unique_ptr<X509_CRL, OpenSslDeleter<X509_CRL, X509_CRL_free>>;
using OcspResponsePtr = std::unique_ptr<OCSP_RESPONSE, OpenSslDeleter<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using OcspBasicPtr = std::unique_ptr<OCSP_BASICRESP, OpenSslDeleter<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using OcspCertIdPtr = std::unique_ptr<OCSP_CERTID, OpenSslDeleter<OCSP_CERTID, OCSP_CERTID_free>>;

// Decodes one whole DER CertificateList; none when the bytes are anything else.
X509CrlPtr decode_crl(std::span<const std::uint8_t> der);

util::Bytes encode_cert(const X509* cert);

// The content octets of an INTEGER (what the serial number comparisons use).
util::Bytes integer_content(const ASN1_INTEGER* value);

// The bytes of a string value (IA5String URIs, UTF8String names) as text.
std::string asn1_text(const ASN1_STRING* value);

// True when `when` lies at or before `cutoff` (or cannot be read).
bool time_passed(const ASN1_TIME* when, std::chrono::system_clock::time_point cutoff);

// The first queued OpenSSL error as text (and the queue emptied), or `fallback`.
std::string openssl_error(const std::string& fallback);

}  // namespace revocation
