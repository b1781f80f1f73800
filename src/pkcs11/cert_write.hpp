#pragma once
// Enrollment's last step: the issued certificate stored next to its key pair,
// or, when enrollment failed, the key pair's objects removed again.
#include <chrono>
#include <span>
#include <string>

#include "pkcs11/errors.hpp"
#include "pkcs11/types.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"
#include "util/secure_buffer.hpp"

namespace pkcs11 {

inline constexpr std::size_t kMinCleanupKeyIdLength = 20;

// Creates a public certificate object under `key_id`, labelled with the
// subject's CN where the token accepts a label. The certificate must be for
// the key pair under `key_id`: its RSA modulus and exponent must be those of
// the key objects there, else nothing is written.
util::Status write_certificate(const TokenInfo& token, const util::SecureString& pin,
                               std::span<const std::uint8_t> key_id, std::span<const std::uint8_t> der);

// "write cert: {driver error text}"
std::string write_cert_error(const DriverError& error);

// Destroys the private and public key objects under `key_id` (at least 20
// bytes) when no certificate carries that id; answers how many were destroyed.
// Holds the token lock throughout.
util::Result<unsigned> destroy_orphan_keypair(const TokenInfo& token, const util::SecureString& pin,
                                              std::span<const std::uint8_t> key_id,
                                              std::chrono::nanoseconds lock_wait = std::chrono::seconds(20));

}  // namespace pkcs11
