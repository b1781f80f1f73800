#pragma once
// The X.509 certificates on a token, read without a login.
#include <chrono>
#include <vector>

#include "pkcs11/cert_info.hpp"
#include "pkcs11/types.hpp"
#include "util/result.hpp"

namespace pkcs11 {

inline constexpr std::chrono::seconds kTokenLockWait{20};

// Every X.509 certificate object readable without the PIN, in the driver's
// order; objects without a value or whose value is no certificate are left
// out. Holds the token lock throughout ("token_busy" when it cannot be had
// within `lock_wait`).
util::Result<std::vector<CertInfo>> get_certificates(const TokenInfo& token,
                                                     std::chrono::nanoseconds lock_wait = kTokenLockWait);

}  // namespace pkcs11
