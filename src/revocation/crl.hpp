#pragma once
// CRL: the distribution point address named in a certificate, and the lookup
// of a certificate's serial number in its issuer's CRL, kept in a day-long
// cache of one file per address.
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>

#include "revocation/options.hpp"
#include "revocation/status.hpp"

namespace revocation {

// The first URI beginning "http" (byte for byte, so "https" too) among the
// full names of the certificate's one CRL distribution points extension;
// none when absent, repeated or undecodable.
std::optional<std::string> crl_url(const X509* cert);

// The cache file name of a CRL address: every character other than an ASCII
// letter or digit becomes one "_", then ".crl".
std::string crl_cache_name(std::string_view url);

// Looks the certificate up in the CRL of its issuer. Only a CRL that decodes,
// names `issuer` as its issuer, verifies under the issuer's key and whose
// nextUpdate has not passed gives an answer; only such a CRL is cached. A
// fresh cache file is used without any network traffic; a stale, future-dated
// or unusable one is downloaded again. Without an issuer certificate the CRL
// cannot be authenticated, so there is no answer. Blocking.
StatusAnswer check_crl(const X509* cert, const X509* issuer, const CheckOptions& options);

}  // namespace revocation
