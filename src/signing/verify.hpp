#pragma once
// Verification of a detached ".p7s" of the shape sign_file writes (no signed
// attributes): an RSA PKCS#1 v1.5 / SHA-256 signature over the whole file,
// checked with the certificate that the signer identifier names. It checks
// the signature only: not the certificate's dates, chain or revocation.
#include <filesystem>

#include "util/encoding.hpp"
#include "util/result.hpp"

namespace signing {

// true, or the error text; never false.
util::Result<bool> verify_file(const std::filesystem::path& file, const std::filesystem::path& signature);

// The DER of the certificate that a ".p7s" names as its signer, read the way
// verify_file reads it; the same error texts.
util::Result<util::Bytes> signer_certificate(const std::filesystem::path& signature);

}  // namespace signing
