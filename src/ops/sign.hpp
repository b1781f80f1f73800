#pragma once
// The signing operations: a file (detached ".p7s" or PAdES PDF) or bytes,
// signed with the key of a certificate on a token. Each operation finds the
// token and the key and logs in once, through the token's login turn, for
// everything it signs; checks revocation first when asked; writes files only
// into the private temporary folder, whole or not at all; and checks every
// signature against the certificate before anything is written with it.
//
// All of it is blocking: call it from a worker job, never from an I/O thread
// or the GTK thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ops/services.hpp"
#include "pkcs11/cert_info.hpp"
#include "pkcs11/types.hpp"
#include "signing/pdf/placement.hpp"
#include "signing/sign_file.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"
#include "util/secure_buffer.hpp"

namespace ops {

// Who signs: the token, the certificate whose key signs, the user PIN.
struct SigningKey {
    pkcs11::TokenInfo token;
    pkcs11::CertInfo cert;
    util::SecureString pin;
    // Check the certificate's revocation before the token is used; a
    // revoked or unknown status ends the operation with the check's text.
    bool check_revocation = false;
};

struct FileToSign {
    std::filesystem::path input;
    // PDF only: the stamp is drawn when both a picture and a placement are given.
    std::optional<util::Bytes> stamp;
    std::optional<signing::pdf::Placement> placement;
    // The output's name in the private temp folder (a number is added when
    // it is taken); empty: the input's signed name ("a_signed.pdf", "a.txt.p7s").
    std::string output_name;
};

struct SignedFile {
    std::filesystem::path output;
    std::string algorithm;  // signing::kPadesAlgorithm or signing::kDetachedAlgorithm
    // What did not fail the signing but the caller should hear of
    // ("stamp failed (non-fatal): ...").
    std::vector<std::string> warnings;

    signing::SignResult result() const { return {output.string(), algorithm}; }
};

// A ".pdf" path (any letter case) becomes a signed PDF; any other file gets
// a detached ".p7s" carrying the chain from the trusted CA list. Errors: the
// revocation check's text, the token layer's ("wrong_pin", "token_busy",
// ...), the signing's.
util::Result<SignedFile> sign_file(const Services& services, SigningKey signer, const FileToSign& file);

// The raw SHA-256-with-RSA (PKCS#1 v1.5) signature of `data`.
util::Result<util::Bytes> sign_bytes(const Services& services, SigningKey signer, std::span<const std::uint8_t> data);

// The revocation check of `cert_der`, blocking (on the worker calling it).
util::Status check_revocation(const Services& services, std::span<const std::uint8_t> cert_der);

}  // namespace ops
