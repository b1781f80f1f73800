#pragma once
// OCSP: the responder address named in a certificate, the unsigned request
// for one certificate (SHA-1 CertID, no nonce), and the checks a response
// must pass before its status is believed.
#include <openssl/x509.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "revocation/status.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"

namespace revocation {

// The first OCSP access location that is a URI, from the certificate's one
// authority information access extension; none when absent or repeated.
std::optional<std::string> ocsp_url(const X509* cert);

// DER CertID of `cert` under `issuer`: SHA-1 of the issuer's subject name
// and of its public key bits, and the certificate's serial number.
util::Result<util::Bytes> ocsp_cert_id(const X509* cert, const X509* issuer);

// DER OCSPRequest asking about the one CertID.
util::Bytes ocsp_request(std::span<const std::uint8_t> cert_id);

struct OcspCheckTime {
    std::chrono::system_clock::time_point now;
    std::chrono::seconds skew;  // leeway given to nextUpdate
};

// Evaluates a response body. Only a successful basic response signed by the
// issuer, or by a certificate the issuer signed for OCSP signing, counts; its
// single response for `cert_id` decides. A response whose nextUpdate lies
// more than `time.skew` in the past gives no answer.
StatusAnswer parse_ocsp(std::span<const std::uint8_t> response, const X509* issuer,
                        std::span<const std::uint8_t> cert_id, const OcspCheckTime& time);

}  // namespace revocation
